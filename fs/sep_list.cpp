#include "fs/sep_list.h"

#include "fs/value_internal.h"
#include "lib/strings/strings.h"
#include "lib/csv/csv.h"
#include "lib/io/io.h"

namespace zorvex::fs {

template <char Sep>
Error genericList<Sep>::Set(std::string_view text) {
  if (text.empty()) {
    items.clear();
    return Error();
  }
  csv::Reader reader{std::string(text)};
  reader.comma = Sep;
  Result<std::vector<std::string>> record = reader.Read();
  if (!record.ok()) {
    Error err = record.error();
    // A text of nothing but line breaks holds no record: the empty list.
    if (err == io::ErrEOF()) {
      items.clear();
      return Error();
    }
    // The reader's own message, without line and column.
    if (const auto* pe = err.As<csv::ParseError>()) return pe->err();
    return err;
  }
  items = std::move(record).value();
  return Error();
}

template <char Sep>
std::string genericList<Sep>::String() const {
  return std::string(strings::TrimSpace(csv::FormatRecord(items, Sep)));
}

template <char Sep>
Error genericList<Sep>::Scan(std::istream& in) {
  return Set(strings::TrimSpace(internal::ReadRest(in)));
}

template class genericList<','>;
template class genericList<' '>;

}  // namespace zorvex::fs
