#pragma once
// The MIME table behind TypeByExtension, exposed for tests.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::mime::internal {

class MimeTable {
 public:
  // Registers type for ext (".html"). A "text/" type without a charset parameter gets
  // "; charset=utf-8". A later registration of the same extension replaces the earlier one.
  void Add(std::string_view ext, std::string_view type);
  // Adds every entry of a MIME type file's text: lines of a type followed by extensions without
  // the dot; blank lines, lines with a type alone and lines starting with "#" are skipped, and a
  // word starting with "#" ends the line.
  void AddFile(std::string_view text);
  // The type for ext, exactly and then in lower case; "" when none.
  std::string Lookup(std::string_view ext) const;

 private:
  std::map<std::string, std::string, std::less<>> exact_;
  std::map<std::string, std::string, std::less<>> lower_;
};

// The built-in list of common types followed by the given files in order (unreadable files are
// skipped).
MimeTable BuildMimeTable(const std::vector<std::string>& files);

// The system's MIME type files, read in this order.
const std::vector<std::string>& SystemMimeFiles();

}  // namespace zorvex::mime::internal
