/*
 * Converts a set of dump flags between its bit mask and a comma-separated list of names. One table
 * pairs each bit with its name and serves printing, parsing and the help list, so a new flag needs
 * one row there. Parsing ignores case, blanks and empty items, and the stored value changes only
 * when the whole text is valid.
 */
#include "fs/dump_flags.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "fs/value_internal.h"
#include "lib/strings/strings.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::fs {
namespace {

struct FlagName {
  int64_t bit;
  const char* name;
};

// The order of the rows is the order of the output, so "openfiles,headers" is printed back as
// "headers,openfiles". Names must be lower case, because Set lowers its input before comparing.
constexpr std::array<FlagName, 8> kDumpFlags = {{
    {DumpFlags::DumpHeaders, "headers"},
    {DumpFlags::DumpBodies, "bodies"},
    {DumpFlags::DumpRequests, "requests"},
    {DumpFlags::DumpResponses, "responses"},
    {DumpFlags::DumpAuth, "auth"},
    {DumpFlags::DumpFilters, "filters"},
    {DumpFlags::DumpGoRoutines, "goroutines"},
    {DumpFlags::DumpOpenFiles, "openfiles"},
}};

}  // namespace

std::string DumpFlags::String() const {
  std::string out;
  auto add = [&out](std::string_view item) {
    if (!out.empty()) out += ',';
    out += item;
  };
  int64_t rest = value_;
  for (const FlagName& f : kDumpFlags) {
    if (rest & f.bit) {
      add(f.name);
      rest &= ~f.bit;
    }
  }
  // Bits without a name are shown together as one hexadecimal number: 259 is 3 + 256 and gives
  // "headers,bodies,Unknown-0x100". The unsigned cast keeps a minus sign out of the digits.
  if (rest != 0) add(fmt::format("Unknown-0x{:X}", static_cast<uint64_t>(rest)));
  return out;
}

Error DumpFlags::Set(std::string_view text) {
  int64_t flags = 0;
  for (;;) {
    size_t comma = text.find(',');
    // With no comma left, comma is npos and substr takes the rest of the text.
    std::string part(strings::TrimSpace(text.substr(0, comma)));
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!part.empty()) {
      bool found = false;
      for (const FlagName& f : kDumpFlags) {
        if (part == f.name) {
          flags |= f.bit;
          found = true;
        }
      }
      if (!found) return Errorf("Unknown dump flag %q", part);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Reached only after each item was recognised, so an error leaves the old value intact. The new
  // set replaces the old one and is not merged with it.
  value_ = flags;
  return Error();
}

const std::string& DumpFlagsList() {
  // Built on the first call and deliberately not freed, so the returned reference stays valid even
  // during static destruction.
  static const std::string* list = [] {
    auto* s = new std::string;
    for (const FlagName& f : kDumpFlags) {
      if (!s->empty()) *s += ',';
      *s += f.name;
    }
    return s;
  }();
  return *list;
}

}  // namespace zorvex::fs
