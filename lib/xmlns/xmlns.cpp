/*
 * Resolves XML namespaces on top of pugixml, which leaves qualified names as plain text. The free
 * functions climb from a node through its ancestors on each lookup; a Scope instead keeps the
 * declarations in a linked chain, so a walk down the tree adds a link only where an element
 * declares something. Both search from the innermost declaration outwards, and both give an empty
 * URI for an undeclared prefix.
 */
#include "lib/xmlns/xmlns.h"

#include <cstring>

namespace zorvex::xmlns {

std::string_view LocalName(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// A name without a colon gives the empty prefix, which the lookups take as the default namespace.
std::string_view Prefix(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string LookupPrefix(const pugi::xml_node& node, std::string_view prefix) {
  // The prefix "xml" is bound by the XML standard itself and needs no declaration.
  if (prefix == "xml") return std::string(kXMLSpace);
  pugi::xml_node n = node;
  // Text and comments carry no attributes, so the search starts at the element around them. It
  // ends at the document node, which is not an element.
  if (n && n.type() != pugi::node_element) n = n.parent();
  for (; n && n.type() == pugi::node_element; n = n.parent()) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      if (prefix.empty() ? an == "xmlns" : (an.size() == 6 + prefix.size() && an.starts_with("xmlns:") && an.substr(6) == prefix)) {
        // An empty value is returned as well, so xmlns="" on an inner element hides an outer
        // default namespace.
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
  // The local name is compared first, which spares the climb through the ancestors for nodes that
  // cannot match.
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

// Takes the first match at each step and does not go back: when the first of two matching children
// lacks the next step, the result is a null node even if the second has it. Without steps, from
// itself is returned.
pugi::xml_node Path(const pugi::xml_node& from, std::string_view space, std::initializer_list<std::string_view> steps) {
  pugi::xml_node n = from;
  for (std::string_view s : steps) {
    if (!n) break;
    n = Child(n, space, s);
  }
  return n;
}

// Innermost declarations last; a parent's bindings are shared, not copied.
struct Scope::Bindings {
  // Shared ownership keeps the outer declarations alive after the Scope that created them is gone.
  std::shared_ptr<const Bindings> parent;
  std::vector<std::pair<std::string, std::string>> own;  // prefix ("" default) -> URI
};

namespace {
void Declarations(const pugi::xml_node& n, std::vector<std::pair<std::string, std::string>>& out) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = a.name();
    if (an == "xmlns") {
      out.emplace_back(std::string(), a.value());
    } else if (an.starts_with("xmlns:")) {
      out.emplace_back(std::string(an.substr(6)), a.value());
    }
  }
}
}  // namespace

bool DeclaresNamespaces(const pugi::xml_node& element) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (std::string_view(a.name()).starts_with("xmlns")) return true;
  }
  return false;
}

Scope::Scope(const pugi::xml_node& element) {
  std::vector<pugi::xml_node> chain;
  pugi::xml_node n = element;
  if (n && n.type() != pugi::node_element) n = n.parent();
  // Collected from the element outwards, then linked in reverse, so the outermost declarations
  // become the first link and the element's own the last, where Lookup starts.
  for (; n && n.type() == pugi::node_element; n = n.parent()) chain.push_back(n);
  std::shared_ptr<const Bindings> b;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!DeclaresNamespaces(*it)) continue;
    auto nb = std::make_shared<Bindings>();
    nb->parent = b;
    Declarations(*it, nb->own);
    b = std::move(nb);
  }
  b_ = std::move(b);
}

// This scope stays unchanged, so one parent scope can be used to enter each of its children in
// turn. A child without declarations shares the same chain.
Scope Scope::Enter(const pugi::xml_node& child) const {
  if (!DeclaresNamespaces(child)) return *this;
  auto nb = std::make_shared<Bindings>();
  nb->parent = b_;
  Declarations(child, nb->own);
  return Scope(std::shared_ptr<const Bindings>(std::move(nb)));
}

// The view of a declared URI points into a link of the chain, so it is valid only while some Scope
// still holds that link.
std::string_view Scope::Lookup(std::string_view prefix) const {
  if (prefix == "xml") return kXMLSpace;
  for (const Bindings* b = b_.get(); b != nullptr; b = b->parent.get()) {
    for (auto it = b->own.rbegin(); it != b->own.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
  }
  return {};
}

// Prefixes are resolved in this scope, not from the node's ancestors, so declarations on the node
// itself count only after Enter was called for it.
bool Scope::Is(const pugi::xml_node& node, std::string_view space, std::string_view local) const {
  if (!node || node.type() != pugi::node_element) return false;
  std::string_view q = node.name();
  if (LocalName(q) != local) return false;
  return space == kAnySpace || Lookup(Prefix(q)) == space;
}

Name Scope::Resolve(const pugi::xml_node& node) const {
  if (!node || node.type() != pugi::node_element) return {};
  std::string_view q = node.name();
  return {std::string(Lookup(Prefix(q))), std::string(LocalName(q))};
}

// Joins the direct text and CDATA children only: an element holding "x", a child element with "y",
// then "z" gives "xz".
std::string Text(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace zorvex::xmlns
