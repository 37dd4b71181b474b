#pragma once
// INI documents that keep the order of sections and keys and their comments, so that a file read
// and written back changes only where it was edited.
//
// Text form. Lines end with a line feed (a carriage return before it is trimmed away with the other
// white space). Empty lines are skipped. A line starting with "#" or ";" is a comment; a run of
// comments belongs to the next section header or key line. "[name]" opens a section (the name is
// trimmed). Any other line is `key = value` or `key: value`: keys may be quoted with backquotes,
// one double quote or three double quotes when they hold "=" or ":"; values between backquotes or
// three double quotes lose the quotes and keep inner white space; other keys and values are
// trimmed. A key "-" stands for a new key "#1", "#2", … of its section (counting from 1 in each
// section) and such keys are written as "-" again. Keys before the first header belong to the
// section "DEFAULT". A UTF-8 byte-order mark at the start is skipped. A comment after the last key
// of the file is dropped.
//
// Writing: for each section in order its comment, its header (none for "DEFAULT" when it comes
// first), one "key = value" line per key preceded by the key's comment, and an empty line. Keys
// holding "=" or ":" (or that would otherwise read back differently) are quoted; values holding a
// backquote are put between three double quotes, values with surrounding white space or starting
// with three double quotes between backquotes. What cannot be written so that it reads back the
// same (a line feed in a name, value or key) makes `Serialize` fail instead of writing a file that
// would no longer load.
//
// Names of sections and keys are case-sensitive; the empty section name means "DEFAULT" in every
// operation. A section exists from its header or first key until it is deleted, even when empty.
//
// Thread-safety: every operation takes the document's reader/writer lock (shared for reads,
// exclusive for changes), so one document may be used from several threads.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

// A failure to read a document: "could not parse line: <line>" or "empty section name not
// allowed", with the 1-based number of the offending line.
class ParseError : public ErrorNode {
 public:
  ParseError(std::string message, int line) : message_(std::move(message)), line_(line) {}
  std::string Message() const override { return message_; }
  int line() const { return line_; }

 private:
  std::string message_;
  int line_;
};

class File {
 public:
  File() = default;
  File(const File& other);
  File& operator=(const File& other);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Reads a document; errors are `ParseError`s.
  static Result<File> Parse(std::string_view text);
  // The text form. Fails with "can't write section %q: ..." or "can't write key %q in section
  // %q: ..." when something cannot be stored in the file.
  Result<std::string> Serialize() const;

  // The value of key, with references expanded: every "%(name)s" is replaced by name's value in
  // "DEFAULT" (itself expanded), else by the raw value of name in this section, else by nothing;
  // at most 200 rounds, a reference that leads back to itself expands to nothing. A key missing
  // from a section "a.b" is looked up in "a". Errors: "section '%s' not found", "key '%s' not
  // found".
  Result<std::string> Get(std::string_view section, std::string_view key) const;
  // Get, or "" when it fails.
  std::string Value(std::string_view section, std::string_view key) const;
  // Get when it succeeds with a non-empty value, else def.
  std::string ValueOr(std::string_view section, std::string_view key, std::string_view def) const;

  // Sets a value: a new section goes after the others, a new key after the section's keys, an
  // existing key keeps its place. An empty key is ignored.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // Remove a key (with its comment) or a whole section; false when it did not exist.
  bool DeleteKey(std::string_view section, std::string_view key);
  bool DeleteSection(std::string_view section);

  // The section's keys and raw values in order, or "section '%s' not found".
  Result<std::vector<std::pair<std::string, std::string>>> Section(std::string_view section) const;
  // Section names in order.
  std::vector<std::string> Sections() const;
  // The section's keys in order; empty for a missing section.
  std::vector<std::string> Keys(std::string_view section) const;
  bool HasSection(std::string_view section) const;
  // Whether the section itself holds the key (no parent-section lookup).
  bool HasKey(std::string_view section, std::string_view key) const;

  // Renames a section in place, keeping its keys and comments. Errors: "section '%s' not found",
  // "section '%s' already exists".
  Error RenameSection(std::string_view from, std::string_view to);
  // Appends a copy of a section (keys and comments) under a new name; errors as RenameSection.
  Error CopySection(std::string_view from, std::string_view to);

  // Comments as they stand in the file: lines starting with "#" or ";", joined by line feeds.
  // When setting, lines without such a start get "# " in front; an empty text removes the
  // comment. The setters return false (and change nothing) when the section or key is missing.
  std::string SectionComment(std::string_view section) const;
  bool SetSectionComment(std::string_view section, std::string_view comment);
  std::string KeyComment(std::string_view section, std::string_view key) const;
  bool SetKeyComment(std::string_view section, std::string_view key, std::string_view comment);

 private:
  struct Key {
    std::string name, value, comment;
  };
  struct Sec {
    std::string name, comment;
    std::vector<Key> keys;
    std::map<std::string, size_t, std::less<>> index;
    const Key* Find(std::string_view key) const;
    Key* Find(std::string_view key);
    Key& Set(std::string_view key, std::string_view value);
    void Reindex();
  };

  const Sec* FindSection(std::string_view name) const;
  Sec* FindSection(std::string_view name);
  Sec& SectionFor(std::string_view name);
  void ReindexSections();
  struct Expansion;
  Result<std::string> GetLocked(std::string_view section, std::string_view key,
                                Expansion& ex) const;

  mutable std::shared_mutex mu_;
  std::vector<Sec> sections_;
  std::map<std::string, size_t, std::less<>> index_;
};

}  // namespace zorvex::ini
