#include "lib/xmlns/xmlns.h"

#include <cstring>

namespace zorvex::xmlns {

std::string_view LocalName(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view Prefix(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string LookupPrefix(const pugi::xml_node& node, std::string_view prefix) {
  if (prefix == "xml") return std::string(kXMLSpace);
  pugi::xml_node n = node;
  if (n && n.type() != pugi::node_element) n = n.parent();
  for (; n && n.type() == pugi::node_element; n = n.parent()) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      if (prefix.empty() ? an == "xmlns" : (an.size() == 6 + prefix.size() && an.starts_with("xmlns:") && an.substr(6) == prefix)) {
        return a.value();
      }
    }
  }
  return std::string();
}

Name Resolve(const pugi::xml_node& element) {
  if (!element || element.type() != pugi::node_element) return {};
  std::string_view q = element.name();
  return {LookupPrefix(element, Prefix(q)), std::string(LocalName(q))};
}

bool Is(const pugi::xml_node& node, std::string_view space, std::string_view local) {
  if (!node || node.type() != pugi::node_element) return false;
  std::string_view q = node.name();
  if (LocalName(q) != local) return false;
  if (space == kAnySpace) return true;
  return LookupPrefix(node, Prefix(q)) == space;
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view space, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (Is(c, space, local)) return c;
  }
  return pugi::xml_node();
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& parent, std::string_view space, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (Is(c, space, local)) out.push_back(c);
  }
  return out;
}

pugi::xml_node Path(const pugi::xml_node& from, std::string_view space, std::initializer_list<std::string_view> steps) {
  pugi::xml_node n = from;
  for (std::string_view s : steps) {
    if (!n) break;
    n = Child(n, space, s);
  }
  return n;
}

std::string Text(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace zorvex::xmlns
