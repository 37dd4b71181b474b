/*
 * Checks namespace lookup over pugixml trees parsed from short literals in which the same names
 * appear under differing prefixes. The free functions are held to fixed expected names first.
 * Scope is then compared with Resolve at each node below a root, both when entered step by step
 * and when built afresh. The last test covers child paths and text gathering, null nodes included.
 * Nodes are handles into their document, so each test keeps its document in a local for as long as
 * it uses them.
 */
#include "lib/xmlns/xmlns.h"

#include <gtest/gtest.h>

#include <functional>

namespace zorvex::xmlns {
namespace {

// A parse error is recorded without stopping the test, so the caller then runs on whatever tree
// was built.
pugi::xml_document Parse(const char* text) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text));
  return doc;
}

TEST(XmlNs, PrefixesDefaultsAndRebindingsResolve) {
  // The same DAV: names written three ways, an inner rebinding of a prefix, and a default
  // namespace removed again.
  pugi::xml_document doc = Parse(
      "<D:multistatus xmlns:D='DAV:' xmlns:o='http://o.example/ns'>"
      "<D:response><D:href>/a</D:href></D:response>"
      "<response xmlns='DAV:'><href>/b</href><plain xmlns=''/></response>"
      "<x:response xmlns:x='DAV:'><x:href>/c</x:href><D:prop xmlns:D='urn:other'/></x:response>"
      "<o:response/><u:response/></D:multistatus>");
  pugi::xml_node root = doc.document_element();
  EXPECT_EQ(Resolve(root), (Name{"DAV:", "multistatus"}));
  // Three of the five response children match: o:response is bound to another URI and u:response
  // has no binding.
  std::vector<pugi::xml_node> rs = Children(root, "DAV:", "response");
  // Fatal on purpose, since the lines below index rs[0] to rs[2].
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(Text(Child(rs[0], "DAV:", "href")), "/a");
  EXPECT_EQ(Text(Child(rs[1], "DAV:", "href")), "/b");
  EXPECT_EQ(Text(Child(rs[2], "DAV:", "href")), "/c");
  EXPECT_EQ(Resolve(Child(rs[1], kAnySpace, "plain")), (Name{"", "plain"}));
  // The element's own xmlns:D wins over the root's, so D means urn:other here and DAV: on the
  // root.
  EXPECT_EQ(Resolve(Child(rs[2], kAnySpace, "prop")), (Name{"urn:other", "prop"}));
  EXPECT_FALSE(Child(rs[2], "DAV:", "prop"));
  // Any namespace takes the other two, the unbound prefix among them (no namespace).
  EXPECT_EQ(Children(root, kAnySpace, "response").size(), 5u);
  EXPECT_EQ(Resolve(root.last_child()), (Name{"", "response"}));
  EXPECT_EQ(LookupPrefix(root, "xml"), kXMLSpace);
}

// A Scope resolves as the walk up does, including rebindings below it.
TEST(XmlNs, ScopesAgreeWithLookups) {
  pugi::xml_document doc = Parse(
      "<D:a xmlns:D='DAV:' xmlns='urn:default'><b><D:c xmlns:D='urn:inner'><D:d/><e xmlns=''/></D:c></b>"
      "<D:c/></D:a>");
  pugi::xml_node root = doc.document_element();
  Scope top(root);
  // A std::function, because the lambda has to call itself by name through its reference capture.
  const std::function<void(const pugi::xml_node&, const Scope&)> check = [&](const pugi::xml_node& n, const Scope& parent) {
    // Each scope is derived from its parent's, so a binding wrongly kept or lost on the way down
    // shows at the deeper nodes too.
    Scope s = parent.Enter(n);
    EXPECT_EQ(s.Resolve(n), Resolve(n)) << n.name();
    EXPECT_EQ(Scope(n).Resolve(n), Resolve(n)) << n.name();
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) check(c, s);
  };
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) check(c, top);
  EXPECT_TRUE(top.Is(root, "DAV:", "a"));
  EXPECT_EQ(top.Lookup(""), "urn:default");
  EXPECT_EQ(top.Lookup("x"), "");
  // The node is D:d, which declares nothing itself; the nearest xmlns:D is on its parent D:c.
  EXPECT_EQ(Scope(root.first_child().first_child().first_child()).Lookup("D"), "urn:inner");
}

TEST(XmlNs, PathsAndText) {
  pugi::xml_document doc = Parse(
      "<a:r xmlns:a='DAV:'><a:prop><a:resourcetype><a:collection/></a:resourcetype>"
      "<a:n>one &amp; <![CDATA[two]]><a:skip>x</a:skip> three</a:n></a:prop></a:r>");
  pugi::xml_node root = doc.document_element();
  EXPECT_TRUE(Path(root, "DAV:", {"prop", "resourcetype", "collection"}));
  EXPECT_FALSE(Path(root, "DAV:", {"prop", "missing", "collection"}));
  EXPECT_FALSE(Path(root, "urn:x", {"prop"}));
  // The pieces are "one & ", "two" and " three"; the x belongs to the nested skip element and is
  // left out.
  EXPECT_EQ(Text(Path(root, "DAV:", {"prop", "n"})), "one & two three");
  EXPECT_EQ(Text(pugi::xml_node()), "");
  EXPECT_EQ(Resolve(pugi::xml_node()), Name{});
}

}  // namespace
}  // namespace zorvex::xmlns
