#pragma once
// ListFormat turns one ListJSONItem (fs/operations/lsjson.h) into one line of text made of chosen
// fields in a chosen order, either joined by a separator or written as one CSV record.
//
//   operations::ListFormat lf;
//   lf.SetSeparator(";");
//   lf.SetDirSlash(true);
//   lf.AddModTime();
//   lf.AddSize();
//   lf.AddPath();
//   ... for each item: out << lf.Format(item) << "\n";
//
// Build it once per listing: the separator and flags, then SetCSV (which reads the separator),
// then the fields, then Format for each item.
//
// Without CSV the field texts are joined with the separator as they are: a separator inside a
// field is not escaped. With CSV the separator is the first character (Unicode code point) of the
// separator text, or a comma when the text is empty; a field is put in double quotes when it holds
// that character, a double quote, a carriage return or a line feed, when it begins with white
// space, or when it is exactly `\.`; inside quotes a double quote is doubled and line breaks stay
// as they are; an empty field is never quoted.
//
// Thread-safety: one ListFormat is used by one task at a time (Format reuses its buffer). The
// field functions refer to the ListFormat that made them, which can therefore be neither copied
// nor moved.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/operations/lsjson.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// One field: the item's text for it.
using ListFormatField = std::function<std::string(const ListJSONItem& item)>;

class ListFormat {
 public:
  ListFormat() = default;
  ListFormat(const ListFormat&) = delete;
  ListFormat& operator=(const ListFormat&) = delete;

  // The text between fields (and the source of the CSV separator).
  void SetSeparator(std::string separator) { separator_ = std::move(separator); }
  // Append "/" to the path fields of directories.
  void SetDirSlash(bool on) { dir_slash_ = on; }
  // Put "/" in front of the path fields that do not already start with one.
  void SetAbsolute(bool on) { absolute_ = on; }
  // True writes lines as CSV records, with the separator character taken from the separator set
  // now; false joins fields with the separator again. Error: csv::ErrInvalidDelim() when that
  // character cannot separate CSV fields (a double quote, a carriage return or line feed, a NUL,
  // or a separator that does not begin with valid UTF-8); CSV is then left off.
  [[nodiscard]] Error SetCSV(bool on);

  // Replaces the fields.
  void SetOutput(std::vector<ListFormatField> output) { output_ = std::move(output); }
  // Appends a caller's own field.
  void AppendOutput(ListFormatField field) { output_.push_back(std::move(field)); }

  // Each appends one field, in call order. The path rules (absolute, directory slash) are applied
  // with the flags in force when a line is formatted.
  void AddPath();       // Path
  void AddEncrypted();  // Encrypted (the encrypted last segment)
  void AddModTime();    // ModTime in the local zone as "2006-01-02 15:04:05"
  void AddSize();       // Size in decimal
  // The digest of that kind from Hashes (its name found once, now); empty for directories and
  // for objects without it.
  void AddHash(hash::Type ht);
  void AddID();
  void AddOrigID();
  void AddTier();
  void AddMimeType();

  // The line for item, without a line end. No fields: the empty line.
  std::string Format(const ListJSONItem& item);

 private:
  std::string pathField(const std::string& text, const ListJSONItem& item) const;

  std::string separator_;
  bool dir_slash_ = false;
  bool absolute_ = false;
  std::vector<ListFormatField> output_;
  std::optional<std::string> csv_comma_;  // the CSV separator character (UTF-8) when CSV is on
  std::vector<std::string> fields_;       // reused by every Format
  std::string buf_;                       // reused by every Format
};

}  // namespace zorvex::operations
