/*
 * Turns settings text into typed option values and derives settings keys from field names. The
 * templates in the header collect the fields, call Parse, and store its results.
 */
#include "fs/config/configstruct/configstruct.h"

namespace zorvex::configstruct {

std::string camelToSnake(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 4);
  bool in_run = false;
  for (char c : in) {
    const bool upper = c >= 'A' && c <= 'Z';
    // Only the first capital of a run gets an underscore: "ChunkSize" becomes "_chunk_size", and
    // the trim below drops the leading one.
    if (upper && !in_run) out += '_';
    in_run = upper;
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

Result<fs::OptionValue> StringToInterface(const fs::OptionValue& def, std::string_view in) {
  return fs::ParseOptionValue(def, in);
}

namespace internal {

Error NotAStruct() { return errors::New("argument must be a pointer to a struct"); }

// Returns positions with values instead of storing them, so an error at a later item leaves the
// record untouched.
Result<std::vector<std::pair<size_t, fs::OptionValue>>> Parse(const configmap::Getter& in,
                                                              const std::vector<Item>& items) {
  std::vector<std::pair<size_t, fs::OptionValue>> updates;
  for (size_t i = 0; i < items.size(); i++) {
    const Item& item = items[i];
    std::optional<std::string> text = in.Get(item.Name);
    if (!text) continue;
    Result<fs::OptionValue> value = fs::ParseOptionValue(item.Value, *text);
    if (!value.ok()) {
      // Checked only after parsing fails, so an empty text still counts as a value for string
      // fields.
      if (text->empty()) continue;
      return errors::Wrapf(value.error(), "couldn't parse config item %q = %q as %s", item.Name, *text,
                           fs::OptionValueTypeName(item.Value));
    }
    updates.emplace_back(i, std::move(value).value());
  }
  return updates;
}

}  // namespace internal
}  // namespace zorvex::configstruct
