#include "fs/log/logsetup/trace.h"

namespace zorvex::logsetup {

std::string BareFunctionName(std::string_view name) {
  // "zorvex::Error zorvex::vfs::File::Open(int) const", "void ns::F(T) [with T = int]",
  // "ns::C::Open(int)::<lambda()>": the qualified name ends where the first parameter list at
  // template depth zero begins.
  if (size_t with = name.find(" [with "); with != std::string_view::npos) name = name.substr(0, with);
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '<') depth++;
    if (c == '>' && depth > 0) depth--;
    if (c == '(' && depth == 0) {
      paren = i;
      break;
    }
  }
  std::string_view qualified = name.substr(0, paren == std::string_view::npos ? name.size() : paren);
  // Template arguments of the function itself.
  if (!qualified.empty() && qualified.back() == '>') {
    int d = 0;
    size_t i = qualified.size();
    while (i > 0) {
      char c = qualified[--i];
      if (c == '>') d++;
      if (c == '<' && --d == 0) break;
    }
    qualified = qualified.substr(0, i);
  }
  if (size_t space = qualified.rfind(' '); space != std::string_view::npos) qualified.remove_prefix(space + 1);
  if (size_t colons = qualified.rfind("::"); colons != std::string_view::npos) qualified.remove_prefix(colons + 2);
  while (!qualified.empty() && (qualified.front() == '*' || qualified.front() == '&')) qualified.remove_prefix(1);
  if (qualified.empty()) return "*Unknown*";
  return std::string(qualified);
}

}  // namespace zorvex::logsetup
