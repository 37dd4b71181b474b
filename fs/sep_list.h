#pragma once
// CommaSepList and SpaceSepList: lists of texts read and written as one CSV record.
// Thread-safety: plain values.
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::fs {

template <char Sep>
class genericList {
 public:
  std::vector<std::string> items;

  std::string String() const;
  std::string Type() const { return Sep == ',' ? "CommaSepList" : "SpaceSepList"; }
  Error Set(std::string_view text);
  // Takes all remaining input, trims white space at both ends, applies Set.
  Error Scan(std::istream& in);
  friend bool operator==(const genericList&, const genericList&) = default;
};

using CommaSepList = genericList<','>;
using SpaceSepList = genericList<' '>;

extern template class genericList<','>;
extern template class genericList<' '>;

}  // namespace zorvex::fs
