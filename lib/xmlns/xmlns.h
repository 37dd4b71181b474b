#pragma once
// XML namespaces over pugixml: the namespace URI an element's prefix stands for, and elements
// matched by namespace URI and local name, so that a document is read the same whatever prefixes
// its writer chose ("D:href", "d:href", "href" under a default namespace).
//
//   pugi::xml_document doc; doc.load_buffer(text.data(), text.size());
//   pugi::xml_node root = doc.document_element();
//   for (pugi::xml_node r : xmlns::Children(root, "DAV:", "response")) {
//     std::string href = xmlns::Text(xmlns::Child(r, "DAV:", "href"));
//   }
//
// Rules (Namespaces in XML 1.0): a prefix is bound by the nearest "xmlns:prefix" attribute on the
// element or an ancestor; an element without a prefix is in the nearest default namespace
// ("xmlns" attribute; an empty value removes it); "xml" is bound to the XML namespace. An unbound
// prefix resolves to the empty URI (the element is then in no namespace) — the reading side never
// fails on it. kAnySpace in place of a URI matches every namespace (the local name alone decides).
//
// Costs: resolving walks from the element up to the root, so it is linear in the depth; nothing is
// cached, nothing allocated but the returned strings.
//
// Thread-safety: pure functions over nodes; a document may be read from many threads while no one
// changes it.
#include <pugixml.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvex::xmlns {

// The URI of the XML namespace, bound to the prefix "xml" in every document.
inline constexpr std::string_view kXMLSpace = "http://www.w3.org/XML/1998/namespace";
// Matches any namespace in the matching functions below.
inline constexpr std::string_view kAnySpace = "*";

// An expanded name: namespace URI (empty: no namespace) and local name.
struct Name {
  std::string space;
  std::string local;
  friend bool operator==(const Name&, const Name&) = default;
};

// The part of a qualified name after its colon ("D:href" -> "href"; "href" -> "href").
std::string_view LocalName(std::string_view qname);
// The part before the colon, empty when there is none.
std::string_view Prefix(std::string_view qname);

// The URI prefix stands for in scope at node (an element; for other nodes their parent element):
// the empty prefix gives the default namespace. Empty when unbound.
std::string LookupPrefix(const pugi::xml_node& node, std::string_view prefix);

// The expanded name of an element; an empty Name for a null node or one that is not an element.
Name Resolve(const pugi::xml_node& element);

// Whether node is an element named local in namespace space (kAnySpace: any).
bool Is(const pugi::xml_node& node, std::string_view space, std::string_view local);

// The first child element of parent matching (space, local); a null node when none.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view space, std::string_view local);
// Every child element of parent matching (space, local), in document order.
std::vector<pugi::xml_node> Children(const pugi::xml_node& parent, std::string_view space, std::string_view local);
// Follows a path of child steps, all in namespace space: Path(prop, "DAV:", {"resourcetype",
// "collection"}). The first match at each step is taken; a null node when a step finds nothing.
pugi::xml_node Path(const pugi::xml_node& from, std::string_view space, std::initializer_list<std::string_view> steps);

// The prefix bindings in force at an element, for reading many elements below it: resolving with a
// Scope costs a look at the element's own attributes instead of a walk up to the root, which makes
// reading a document of thousands of records linear in its size.
//
//   xmlns::Scope top(root);
//   for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
//     xmlns::Scope in_r = top.Enter(r);
//     if (in_r.Is(r, "DAV:", "response")) ...
//   }
//
// A Scope is a small value (one shared pointer); it stays valid while its document lives.
class Scope {
 public:
  // The bindings in force at element (its own declarations included): one walk up to the root.
  explicit Scope(const pugi::xml_node& element);
  // The scope of child, a child element of this scope's element: the same bindings unless child
  // declares namespaces of its own.
  Scope Enter(const pugi::xml_node& child) const;
  // The URI prefix stands for ("" for the default namespace); empty when unbound.
  std::string_view Lookup(std::string_view prefix) const;
  // Whether node, the element of this scope, is named local in namespace space (kAnySpace: any).
  bool Is(const pugi::xml_node& node, std::string_view space, std::string_view local) const;
  // The expanded name of the scope's element.
  Name Resolve(const pugi::xml_node& node) const;

 private:
  struct Bindings;
  explicit Scope(std::shared_ptr<const Bindings> b) : b_(std::move(b)) {}
  std::shared_ptr<const Bindings> b_;
};

// Whether element declares a namespace (an "xmlns" or "xmlns:…" attribute).
bool DeclaresNamespaces(const pugi::xml_node& element);

// The text content of an element: its character data and CDATA children concatenated (not of
// nested elements), as written (entities decoded). Empty for a null node.
std::string Text(const pugi::xml_node& element);

}  // namespace zorvex::xmlns
