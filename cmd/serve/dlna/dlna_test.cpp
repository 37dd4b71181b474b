/*
 * Drives the DLNA server with hand-made HTTP requests against an in-memory tree and checks the
 * replies, the log lines and the small helpers for names, IDs, MIME types and SOAP text. The
 * fixture builds the tree and a server that does not listen; its helpers form layers, Browse
 * building arguments for Call, Call wrapping them in a SOAP envelope for Do, and Do running the
 * handler chain in the calling thread. Replies are read back by parsing the XML, twice for a
 * Browse result, because that document travels as escaped text inside the envelope. The last tests
 * replace the fixture's server with one bound to a free loopback port, since they need raw
 * connections. Log output and log level are process-wide, so tests that change them put them back.
 */
#include "cmd/serve/dlna/dlna.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <pugixml.hpp>

#include "cmd/serve/dlna/cds.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/log.h"
#include "fs/fstest/memfs/memfs.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/test_util.h"

namespace zorvex::cmd::serve::dlna {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the handler wrote, held by value so that it outlives the request and the recorder, which
// are locals of Do.
struct Reply {
  int status;
  http::Header header;
  std::string body;
};

// The text of the first element named name (any prefix) below node.
std::string Find(const pugi::xml_node& node, std::string_view name) {
  // An XPath starting with "//" is absolute, so the search covers the whole document that node
  // belongs to, even when node is an inner element.
  for (const pugi::xpath_node& x : node.select_nodes("//*")) {
    pugi::xml_node n = x.node();
    std::string_view q = n.name();
    size_t c = q.find(':');
    // Compares the local name only: "dc:title" has its colon at 2, so "title" is compared; a name
    // without a colon is compared whole.
    if ((c == std::string_view::npos ? q : q.substr(c + 1)) == name) return n.text().get();
  }
  // Keeps an absent element apart from an empty one, which gives "". The tests rely on both:
  // SearchCaps must be present and empty, TotalMatches must be absent from a BrowseMetadata reply.
  return "<missing>";
}

// gtest makes a new object for each test, so a test may replace srv or add files without touching
// the others.
class DLNA : public ::testing::Test {
 protected:
  // Music gets five entries of which four can be listed: b.txt is no media, while the folder a,
  // the empty file and the name with a space and "&" each bring out a special case of the listing.
  // Changing an entry here shifts the totals and paging results expected below.
  void SetUp() override {
    Put("Music/c.mp3", "0123456789abcdefghij");
    Put("Music/b.txt", "not media");
    Put("Music/a/x.mkv", "matroska");
    Put("Music/empty.ogg", "");
    Put("Music/s p&ace.mp3", "x");
    Put("secret.txt", "private");
    Put("film.mkv", "film");
    dlnaflags::Options opt;
    // The "&" and "<" would break the device description if they were inserted unescaped.
    opt.FriendlyName = "Tom & Jerry <media>";
    srv = newServer(f, &opt);
  }
  void Put(const std::string& remote, std::string_view content) {
    // A failed ASSERT returns from Put only; SetUp goes on, though the test is already marked as
    // failed.
    ASSERT_TRUE(f->WriteObject(Context(), remote, content, Time::Unix(1600000000)).ok());
  }
  Reply Do(const char* method, const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
           std::string body = "") {
    auto req = httpserver::Request::New(method, target).value();
    req.header().Set("Host", "192.168.1.2:7879");
    // Runs after the default Host is set, so a caller can replace that too.
    for (auto& [k, v] : h) req.header().Set(k, v);
    req.set_owned_body(std::make_unique<io::StringReader>(body));
    httpserver::ResponseRecorder rec(req);
    srv->handler(req, rec.writer());
    rec.Finish();
    return {rec.status(), rec.header(), rec.body()};
  }
  // A SOAP call of action on service with the given argument elements.
  Reply Call(const std::string& service, const std::string& action, const std::string& args) {
    // The same URN names the service in the SOAPACTION header and serves as the namespace of the
    // action element. args goes into the body as raw XML, so callers must escape it themselves.
    std::string urn = "urn:schemas-upnp-org:service:" + service + ":1";
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + urn + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    // The quotes are part of the header value: without them the server finds no service name, as
    // ControlErrors shows.
    return Do("POST", "/ctl", {{"SOAPACTION", "\"" + urn + "#" + action + "\""}}, body);
  }
  // id is the object ID in its percent-encoded form, such as "%2FMusic", or "0" for the root. A
  // count of 0 asks for everything from start on.
  Reply Browse(const std::string& id, const std::string& flag, int start = 0, int count = 0) {
    return Call("ContentDirectory", "Browse",
                "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>*</Filter><StartingIndex>" +
                    std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
                    "</RequestedCount><SortCriteria></SortCriteria>");
  }
  // The reply parsed as XML (the test fails when it is not well formed).
  static pugi::xml_document Parse(const std::string& text) {
    pugi::xml_document doc;
    auto r = doc.load_string(text.c_str());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The test is
    // marked as failed and the caller goes on with whatever was parsed.
    EXPECT_TRUE(r) << r.description() << "\n" << text;
    return doc;
  }
  // The DIDL-Lite document of a Browse reply, parsed.
  static pugi::xml_document Didl(const Reply& r) {
    auto env = Parse(r.body);
    // Find returns the text of Result with its entities resolved, which is itself an XML document.
    // When there is no Result the text is "<missing>", an unclosed tag, so the second Parse fails
    // the test.
    return Parse(Find(env, "Result"));
  }
  static std::pair<int, std::string> Fault(const Reply& r) {
    auto env = Parse(r.body);
    std::string code = Find(env, "errorCode");
    // -1 stands for a reply without an errorCode, so a comparison fails with a readable value;
    // std::stoi would throw on that text.
    return {code == "<missing>" ? -1 : std::stoi(code), Find(env, "errorDescription")};
  }

  memfs::MemFsPtr f = memfs::New();
  // Declared after f and so destroyed first, while the fixture still holds the remote.
  std::unique_ptr<server> srv;
};

TEST(DLNAIdentity, FriendlyNameAndUUID) {
  // The MD5 of the empty text, in 8-4-4-4-12 groups, unchanged by any version bits.
  EXPECT_EQ(makeDeviceUUID(""), "uuid:d41d8cd9-8f00-b204-e980-0998ecf8427e");
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays NUL-terminated even if it
  // fills the space given.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(makeDefaultFriendlyName(), "zorvex (" + std::string(host) + ")");
  // Without options the defaults apply: the name comes from the host, the UUID from that name, and
  // the address is ":7879".
  auto s = newServer(memfs::New(), nullptr);
  EXPECT_EQ(s->FriendlyName(), makeDefaultFriendlyName());
  EXPECT_EQ(s->RootDeviceUUID(), makeDeviceUUID(makeDefaultFriendlyName()));
  EXPECT_EQ(s->String(), "DLNA server on :7879");
}

TEST(DLNAInterfaces, OnlyUpMulticastWithMTU) {
  Interface ok{.name = "eth0", .flags = IFF_UP | IFF_MULTICAST, .mtu = 1500};
  EXPECT_TRUE(suitableInterface(ok));
  // Each copy loses exactly one of the three conditions, so a check that ignores one of them is
  // caught.
  Interface down = ok, nomc = ok, nomtu = ok;
  down.flags = IFF_MULTICAST;
  nomc.flags = IFF_UP;
  nomtu.mtu = 0;
  EXPECT_FALSE(suitableInterface(down));
  EXPECT_FALSE(suitableInterface(nomc));
  EXPECT_FALSE(suitableInterface(nomtu));
  // Depends on the machine: where no interface qualifies the list is empty and the loop checks
  // nothing.
  for (const Interface& i : listInterfaces()) EXPECT_TRUE(suitableInterface(i)) << i.name;
}

TEST_F(DLNA, RootDescriptionIsWellFormedWithTheNameEscaped) {
  auto r = Do("GET", "/rootDesc.xml");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(r.header.Get("Cache-Control"), "private, max-age=60");
  EXPECT_EQ(r.header.Get("Server"), "Linux/3.4 DLNADOC/1.50 UPnP/1.0 DMS/1.0");
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  auto doc = Parse(r.body);
  // The parsed text equals the raw option, so the name was escaped exactly once. The UDN is
  // derived from the raw name as well, not from its escaped form.
  EXPECT_EQ(Find(doc, "friendlyName"), "Tom & Jerry <media>");
  EXPECT_EQ(Find(doc, "UDN"), makeDeviceUUID("Tom & Jerry <media>"));
  EXPECT_EQ(Find(doc, "deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");
  EXPECT_EQ(Find(doc, "modelNumber"), "v1.49.4");
  EXPECT_EQ(doc.select_nodes("//service").size(), 3u);
  EXPECT_EQ(doc.select_nodes("//icon").size(), 2u);
  // pugixml does not resolve namespaces; the prefix is matched literally, so renaming it in the
  // description breaks this query.
  EXPECT_EQ(doc.select_nodes("//dlna:X_DLNADOC").size(), 2u);
}

TEST_F(DLNA, UnroutedPathsAre404) {
  // The routes match whole paths: a known path with something after it is not found, and "/static"
  // differs from "/static/", which answers 200 with a list.
  for (const char* p : {"/", "/res/x", "/ctl/x", "/rootDesc.xml/x", "/static/nothing", "/static"}) {
    auto r = Do("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n") << p;
    EXPECT_EQ(r.header.Get("Server"), kServerString) << p;
  }
}

TEST_F(DLNA, StaticAssets) {
  auto cd = Do("GET", "/static/ContentDirectory.xml");
  ASSERT_EQ(cd.status, 200);
  EXPECT_EQ(cd.header.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(cd.header.Get("Last-Modified"), "Sun, 26 May 2019 18:33:13 GMT");
  auto doc = Parse(cd.body);
  EXPECT_THAT(cd.body, HasSubstr("<name>X_SetBookmark</name>"));
  // Range ends are inclusive, so 0-7 asks for eight bytes, the length of the PNG signature
  // compared below.
  auto icon = Do("GET", "/static/zorvex-48x48.png", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(icon.status, 206);
  EXPECT_EQ(icon.body, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(icon.header.Get("Content-Type"), "image/png");
  auto list = Do("GET", "/static/");
  ASSERT_EQ(list.status, 200);
  for (const char* n : {"ConnectionManager.xml", "ContentDirectory.xml", "X_MS_MediaReceiverRegistrar.xml",
                        "zorvex-120x120.png", "zorvex-48x48.png"}) {
    // Looks for the name between ">" and "<", so it must appear as the text of an element and not
    // merely inside a link.
    EXPECT_THAT(list.body, HasSubstr(std::string(">") + n + "<"));
  }
}

TEST_F(DLNA, BrowseDirectChildren) {
  auto root = Browse("0", "BrowseDirectChildren");
  ASSERT_EQ(root.status, 200) << root.body;
  // Kept in a named variable because pugixml nodes are handles into their document; the nodes read
  // from it below are valid only while it lives.
  auto rd = Didl(root);
  // Sorted by path: film.mkv, Music is "M" < "f"; secret.txt is no media.
  auto top = rd.document_element().children();
  std::vector<std::string> ids, parents;
  for (pugi::xml_node n : top) {
    ids.push_back(n.attribute("id").value());
    parents.push_back(n.attribute("parentID").value());
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("%2FMusic", "%2Ffilm.mkv"));
  EXPECT_THAT(parents, ::testing::ElementsAre("0", "0"));
  EXPECT_EQ(Find(Parse(root.body), "TotalMatches"), "2");
  // The update ID is the process ID, and the handler runs inside the test process.
  EXPECT_EQ(Find(Parse(root.body), "UpdateID"), std::to_string(getpid()));

  auto music = Browse("%2FMusic", "BrowseDirectChildren");
  ASSERT_EQ(music.status, 200);
  auto env = Parse(music.body);
  // Counts what is listed, not what the folder holds: Music has five entries and b.txt is left
  // out.
  EXPECT_EQ(Find(env, "TotalMatches"), "4");
  EXPECT_EQ(Find(env, "NumberReturned"), "4");
  auto md = Didl(music);
  auto kids = md.document_element();
  pugi::xml_node a = kids.first_child();
  EXPECT_STREQ(a.name(), "container");
  EXPECT_STREQ(a.attribute("id").value(), "%2FMusic%2Fa");
  EXPECT_STREQ(a.attribute("childCount").value(), "0");
  EXPECT_STREQ(a.attribute("restricted").value(), "1");
  EXPECT_STREQ(a.child("upnp:class").text().get(), "object.container.storageFolder");
  pugi::xml_node c = a.next_sibling();
  EXPECT_STREQ(c.name(), "item");
  EXPECT_STREQ(c.child("dc:title").text().get(), "c.mp3");
  EXPECT_STREQ(c.child("upnp:class").text().get(), "object.item.audioItem");
  EXPECT_STREQ(c.child("res").text().get(), "http://192.168.1.2:7879/res?path=%2FMusic%2Fc.mp3");
  EXPECT_STREQ(c.child("res").attribute("protocolInfo").value(), "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
  // The length in bytes of the content written in SetUp. The empty file that follows has no size
  // attribute at all, rather than size="0".
  EXPECT_STREQ(c.child("res").attribute("size").value(), "20");
  pugi::xml_node empty = c.next_sibling();
  EXPECT_STREQ(empty.child("dc:title").text().get(), "empty.ogg");
  EXPECT_FALSE(empty.child("res").attribute("size"));
  pugi::xml_node sp = empty.next_sibling();
  EXPECT_STREQ(sp.child("dc:title").text().get(), "s p&ace.mp3");
  // The path is escaped as a query value: "/" becomes %2F, the space "+", and "&" %26, since a
  // bare "&" would end the path parameter and leave "/Music/s p".
  EXPECT_STREQ(sp.child("res").text().get(), "http://192.168.1.2:7879/res?path=%2FMusic%2Fs+p%26ace.mp3");
  EXPECT_THAT(music.body, Not(HasSubstr("b.txt")));

  auto sub = Didl(Browse("%2FMusic%2Fa", "BrowseDirectChildren"));
  EXPECT_STREQ(sub.document_element().first_child().child("upnp:class").text().get(), "object.item.videoItem");
  EXPECT_THAT(sub.document_element().first_child().child("res").attribute("protocolInfo").value(),
              HasSubstr(":video/x-matroska:"));
}

TEST_F(DLNA, BrowsePaging) {
  // titles is the expected slice of the four listed entries. {3, 5} is cut to the one entry left,
  // {4, 1} starts just past the end and {9, 0} far past it; both give an empty page and no fault.
  struct Case {
    int start, count;
    std::vector<std::string> titles;
  } cases[] = {
      {0, 0, {"a", "c.mp3", "empty.ogg", "s p&ace.mp3"}},
      {1, 1, {"c.mp3"}},
      {1, 0, {"c.mp3", "empty.ogg", "s p&ace.mp3"}},
      {3, 5, {"s p&ace.mp3"}},
      {4, 1, {}},
      {9, 0, {}},
  };
  for (const Case& tc : cases) {
    auto r = Browse("%2FMusic", "BrowseDirectChildren", tc.start, tc.count);
    ASSERT_EQ(r.status, 200) << tc.start << "," << tc.count;
    auto env = Parse(r.body);
    // The total ignores the window, so a player can tell from any page, even an empty one, how
    // many entries there are.
    EXPECT_EQ(Find(env, "TotalMatches"), "4");
    EXPECT_EQ(Find(env, "NumberReturned"), std::to_string(tc.titles.size()));
    std::vector<std::string> got;
    auto d = Didl(r);
    for (pugi::xml_node n : d.document_element().children()) got.push_back(n.child("dc:title").text().get());
    EXPECT_EQ(got, tc.titles) << tc.start << "," << tc.count;
  }
}

TEST_F(DLNA, BrowseMetadata) {
  auto r = Browse("0", "BrowseMetadata");
  ASSERT_EQ(r.status, 200);
  auto env = Parse(r.body);
  // A metadata reply describes a single object and carries no total.
  EXPECT_EQ(Find(env, "TotalMatches"), "<missing>");
  auto d = Didl(r);
  pugi::xml_node root = d.document_element().first_child();
  EXPECT_STREQ(root.attribute("id").value(), "0");
  EXPECT_STREQ(root.attribute("parentID").value(), "-1");
  EXPECT_STREQ(root.child("dc:title").text().get(), "/");
  // Paths are cleaned: a/../b names b.
  auto c = Didl(Browse("%2FMusic%2Fa%2F..%2Fc.mp3", "BrowseMetadata"));
  // The reply shows the cleaned path: "/Music/a/../c.mp3" becomes "/Music/c.mp3", and the parent
  // follows from that, so it is Music and not a.
  EXPECT_STREQ(c.document_element().first_child().attribute("id").value(), "%2FMusic%2Fc.mp3");
  EXPECT_STREQ(c.document_element().first_child().attribute("parentID").value(), "%2FMusic");
}

TEST_F(DLNA, ControlErrors) {
  // The requests are sent while the table is being initialised, so each reply exists before the
  // loop starts. desc need only be a part of the description. The "not a number" row has no
  // BrowseFlag, yet gets 501 for its index: the arguments are decoded before the flag is checked.
  struct Case {
    const char* what;
    Reply reply;
    int code;
    std::string desc;
  } cases[] = {
      {"relative id", Browse("a", "BrowseMetadata"), 701, "bad ObjectID a"},
      {"bad escape", Browse("%zz", "BrowseMetadata"), 701, "invalid URL escape \"%zz\""},
      {"missing", Browse("%2Fnone", "BrowseMetadata"), 701, "file does not exist"},
      {"children of a file", Browse("%2Ffilm.mkv", "BrowseDirectChildren"), 701, "not a directory"},
      {"no media", Browse("%2Fsecret.txt", "BrowseMetadata"), 701, "no such object"},
      {"flag case", Browse("0", "browsemetadata"), 600, "unhandled browse flag: browsemetadata"},
      {"negative start", Browse("0", "BrowseDirectChildren", -1, 0), 600, "bad StartingIndex -1"},
      {"negative count", Browse("0", "BrowseDirectChildren", 0, -2), 600, "bad RequestedCount -2"},
      {"not a number", Call("ContentDirectory", "Browse", "<ObjectID>0</ObjectID><StartingIndex>x</StartingIndex>"),
       501, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"unknown action", Call("ContentDirectory", "Search", ""), 401, "Invalid Action"},
      {"connection complete", Call("ConnectionManager", "ConnectionComplete", "<ConnectionID>0</ConnectionID>"), 401,
       "Invalid Action"},
      {"unknown service", Call("X_MS_MediaReceiverRegistrar", "IsAuthorized", ""), 401,
       "Invalid service: X_MS_MediaReceiverRegistrar"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.reply.status, 500) << tc.what;
    EXPECT_EQ(tc.reply.header.Get("Content-Type"), "text/xml; charset=\"utf-8\"") << tc.what;
    auto [code, desc] = Fault(tc.reply);
    EXPECT_EQ(code, tc.code) << tc.what << "\n" << tc.reply.body;
    EXPECT_THAT(desc, HasSubstr(tc.desc)) << tc.what;
  }
  // An unquoted SOAPACTION names no service.
  auto unquoted = Do("POST", "/ctl", {{"SOAPACTION", "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"}},
                     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>");
  // Still a SOAP fault, with an empty service name after the colon. The cases below answer in
  // plain text, so Fault cannot read them and the body is compared directly.
  EXPECT_EQ(Fault(unquoted), std::make_pair(401, std::string("Invalid service: ")));
  // A quoted URN that is no service URN, and bodies that are no SOAP envelope: plain 500s.
  auto badurn = Do("POST", "/ctl", {{"SOAPACTION", "\"urn:foo:service:X:1#Browse\""}}, "");
  EXPECT_EQ(badurn.status, 500);
  EXPECT_EQ(badurn.body, "Could not parse SOAPACTION header.\n");
  for (const char* body : {"", "<not xml", "<Envelope><Body/></Envelope>"}) {
    auto r = Do("POST", "/ctl", {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}}, body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body, "Could not parse SOAP request body.\n") << body;
  }
  // (1 << 20) + 10 is 1048586 spaces, ten more than 1 MiB; the answer is the same as for the other
  // unusable bodies.
  auto huge = Do("POST", "/ctl", {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}},
                 std::string((1 << 20) + 10, ' '));
  EXPECT_EQ(huge.status, 500);
  EXPECT_EQ(huge.body, "Could not parse SOAP request body.\n");
  // And the server goes on answering.
  EXPECT_EQ(Browse("0", "BrowseMetadata").status, 200);
}

TEST_F(DLNA, OtherActions) {
  struct Case {
    const char* service;
    const char* action;
    const char* arg;
    std::string value;
  } cases[] = {
      {"ContentDirectory", "GetSystemUpdateID", "Id", std::to_string(getpid())},
      {"ContentDirectory", "GetSortCapabilities", "SortCaps", "dc:title"},
      {"ContentDirectory", "GetSearchCapabilities", "SearchCaps", ""},
      {"ConnectionManager", "GetProtocolInfo", "Sink", ""},
  };
  for (const Case& tc : cases) {
    auto r = Call(tc.service, tc.action, "");
    ASSERT_EQ(r.status, 200) << tc.action;
    auto env = Parse(r.body);
    // For the two rows with an empty value this also proves that the element is there, because
    // Find would otherwise return "<missing>".
    EXPECT_EQ(Find(env, tc.arg), tc.value) << tc.action;
    EXPECT_THAT(r.body, HasSubstr(std::string("<u:") + tc.action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" +
                                  tc.service + ":1\">"));
  }
  auto pi = Call("ConnectionManager", "GetProtocolInfo", "");
  std::string source = Find(Parse(pi.body), "Source");
  // The entries are separated by commas, so 16 commas mean 17 entries.
  EXPECT_EQ(std::count(source.begin(), source.end(), ',') + 1, 17);
  EXPECT_TRUE(source.starts_with("http-get:*:video/mpeg:*,http-get:*:video/mp4:*,")) << source;
  auto fl = Call("ContentDirectory", "X_GetFeatureList", "");
  // The feature list is XML carried as text, like the Browse result, hence the second Parse.
  auto features = Parse(Find(Parse(fl.body), "FeatureList"));
  EXPECT_EQ(features.select_nodes("//container").size(), 3u);
  auto bm = Call("ContentDirectory", "X_SetBookmark", "<ObjectID>0</ObjectID>");
  EXPECT_EQ(bm.status, 200);
  // An action without output arguments gives an element with nothing inside, not even the line
  // break that follows the opening tag when there are arguments.
  EXPECT_THAT(bm.body, HasSubstr("<u:X_SetBookmarkResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"></u:X_SetBookmarkResponse>"));
}

TEST_F(DLNA, ResourceServesMediaWithRanges) {
  // The range is inclusive, so 2-5 is four bytes, and in this content each of the first ten bytes
  // is the digit of its own offset: "2345".
  auto r = Do("GET", "/res?path=%2FMusic%2Fc.mp3", {{"Range", "bytes=2-5"}, {"getContentFeatures.dlna.org", "1"}});
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "2345");
  EXPECT_EQ(r.header.Get("Content-Length"), "4");
  EXPECT_EQ(r.header.Get("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(r.header.Get("transferMode.dlna.org"), "Streaming");
  EXPECT_EQ(r.header.Get("contentFeatures.dlna.org"), "DLNA.ORG_OP=01;DLNA.ORG_CI=0");
  EXPECT_EQ(r.header.Get("Content-Type"), "audio/mpeg");
  // "+" and "%26" decode to a space and "&", so the URL that Browse hands out leads back to the
  // same file.
  auto whole = Do("GET", "/res?path=%2FMusic%2Fs+p%26ace.mp3");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "x");
  // This request did not ask for the content features, and they are sent only on request.
  EXPECT_FALSE(whole.header.Has("contentFeatures.dlna.org"));
}

// Only what Browse offers is served: files that are no media, directories, paths that are not
// absolute and files that do not exist all get the router's 404.
TEST_F(DLNA, ResourceRefusesWhatBrowseDoesNotList) {
  // "/Music/../secret.txt" starts in a listed folder but names a text file once cleaned; "/res"
  // has no path at all, and "Music/c.mp3" names an existing file but lacks the leading slash.
  for (const char* t : {"/res?path=%2Fsecret.txt", "/res?path=%2FMusic%2Fb.txt", "/res?path=%2FMusic%2F..%2Fsecret.txt",
                        "/res?path=%2FMusic", "/res", "/res?path=%2F", "/res?path=Music%2Fc.mp3", "/res?path=%2Fnone.mp3"}) {
    auto r = Do("GET", t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, "404 page not found\n") << t;
    // "private" is the content of secret.txt.
    EXPECT_THAT(r.body, Not(HasSubstr("private")));
  }
}

// Collects what is logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Replaces the process-wide print function and keeps the old one for the destructor. The
    // lambda holds this, so the object must stay where it is while installed, and nested captures
    // must end in reverse order. Installing in the body means that mu_ and lines_ already exist
    // when the first line arrives.
    prev_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard l(mu_);
      // The text is copied because a string_view need not stay valid after the call.
      lines_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { fs::SetLogPrint(prev_); }
  // The lines containing text, with their levels.
  std::vector<std::pair<fs::LogLevel, std::string>> With(std::string_view text) {
    // The lock is for lines logged by other threads; the result is a copy, so callers read it
    // without the lock.
    std::lock_guard l(mu_);
    std::vector<std::pair<fs::LogLevel, std::string>> out;
    for (const auto& e : lines_) {
      if (e.second.find(text) != std::string::npos) out.push_back(e);
    }
    return out;
  }

 private:
  fs::LogPrintFunc prev_;
  std::mutex mu_;
  std::vector<std::pair<fs::LogLevel, std::string>> lines_;
};

// The request log is written whatever the log level (NOTICE by default): INFO for success, ERROR
// from 400 on, with the SOAPACTION of the request.
TEST_F(DLNA, RequestLogAtAnyLevel) {
  // Starts after SetUp, so what was logged while the server was made is not counted.
  LogCapture log;
  Browse("0", "BrowseMetadata");
  Do("GET", "/nothing");
  // Method, status and quoted SOAPACTION are searched as one piece, which fixes their order in the
  // line and lets only the Browse request match.
  auto ok = log.With("POST 200 \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].first, fs::LogLevelInfo);
  EXPECT_THAT(ok[0].second, HasSubstr("/ctl: "));
  auto missing = log.With("GET 404");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].first, fs::LogLevelError);
}

TEST_F(DLNA, TraceDumpsRequestsAndResponses) {
  dlnaflags::Options opt;
  opt.LogTrace = true;
  // Takes the place of the fixture's server, so that Browse goes through the tracing one.
  srv = newServer(f, &opt);
  const fs::LogLevel before = fs::GetConfig()->LogLevel;
  // The level belongs to the whole process, so the old value is saved first.
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  LogCapture log;
  auto r = Browse("%2FMusic", "BrowseDirectChildren");
  // Restored before the first ASSERT: a failing one returns from the test and would leave later
  // tests at debug level.
  fs::EditConfig()->LogLevel = before;
  ASSERT_EQ(r.status, 200);
  // Tracing must not alter the reply: header, length and content are what a player gets without
  // it.
  EXPECT_EQ(r.header.Get("Server"), kServerString);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(Find(Parse(r.body), "TotalMatches"), "4");
  // The three texts stand for the request line, the request body and the response body; a count of
  // 1 means each was dumped once.
  EXPECT_EQ(log.With("POST /ctl HTTP/1.1").size(), 1u);
  EXPECT_EQ(log.With("<ObjectID>%2FMusic</ObjectID>").size(), 1u);
  EXPECT_EQ(log.With("<TotalMatches>4</TotalMatches>").size(), 1u);
}

TEST(DLNAMime, MediaTypesOverrideTheSystemTables) {
  addMimeTypes();
  EXPECT_EQ(fs::MimeTypeFromName("a/b.mkv"), "video/x-matroska");
  EXPECT_EQ(fs::MimeTypeFromName("x.ts"), "video/MP2T");
  EXPECT_EQ(fs::MimeTypeFromName("x.m4a"), "audio/mpeg");
  // The extension is looked up without regard to case.
  EXPECT_EQ(fs::MimeTypeFromName("x.OPUS"), "audio/ogg");
  // An extension must begin with a dot, and a type needs a subtype after a slash; both calls are
  // refused.
  EXPECT_FALSE(fs::AddExtensionType("mkv", "video/x").ok());
  EXPECT_FALSE(fs::AddExtensionType(".mkv", "video").ok());
}

TEST(DLNAObject, IDs) {
  EXPECT_EQ(object{"/"}.ID(), "0");
  EXPECT_EQ(object{"/"}.ParentID(), "-1");
  EXPECT_EQ(object{"/Music"}.ID(), "%2FMusic");
  // The parent of a top-level entry is written "0", not "%2F", so a player gets back the same ID
  // that the root reports.
  EXPECT_EQ(object{"/Music"}.ParentID(), "0");
  EXPECT_EQ(object{"/Music/a b.mp3"}.ID(), "%2FMusic%2Fa+b.mp3");
  EXPECT_EQ(object{"/Music/a b.mp3"}.ParentID(), "%2FMusic");
  // Several spellings lead to the root, but ID() writes only "0".
  for (const char* id : {"0", "%2F", "%2F%2F", "%2F.%2F"}) EXPECT_EQ(objectFromID(id)->Path, "/") << id;
  EXPECT_EQ(objectFromID("%2Fa%2F..%2Fb")->Path, "/b");
  EXPECT_EQ(objectFromID("%2Fa+b")->Path, "/a b");
  // Decoded first, then required to be absolute: "../x" is refused rather than cleaned, and the
  // message shows the decoded text.
  EXPECT_EQ(objectFromID("..%2Fx").error().Message(), "bad ObjectID ../x");
}

TEST(DLNASOAP, ResponseEscapesValues) {
  // Args is a std::map, so the children come out in name order whatever the order of insertion.
  std::string x = marshalSOAPResponse("ContentDirectory", 1, "Browse", {{"A", "<&>\""}, {"B", ""}});
  EXPECT_EQ(x, "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\n<A>&lt;&amp;&gt;&#34;</A>\n<B></B>\n</u:BrowseResponse>");
}

// The server listening on 127.0.0.1 with its own settings, announcing nothing (no test multicasts).
int Listen(std::unique_ptr<server>& srv, const fs::FsPtr& f) {
  dlnaflags::Options opt;
  // Port 0 lets the system pick a free port, so the real one is known only from Addr() after
  // Serve.
  opt.ListenAddr = "127.0.0.1:0";
  srv = newServer(f, &opt);
  srv->SetInterfaces({});
  // An Error converts to true when it holds a failure, so false means that the server is
  // listening.
  EXPECT_FALSE(srv->Serve());
  std::string addr = srv->Addr();
  return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
}

TEST_F(DLNA, HostileRequestsLeaveTheServerServing) {
  // Listen puts the new server into the fixture's srv, so it is closed when the fixture is
  // destroyed.
  const int port = Listen(srv, f);
  // The same header limit as the other servers, so the table's limited cases get 431.
  httpserver::testing::ExpectSurvivesHostileRequests(port, "/rootDesc.xml", false, "/rootDesc.xml", 200);
}

TEST_F(DLNA, ANulInANameIsRefused) {
  const int port = Listen(srv, f);
  for (const char* target : {"/rootDesc.xml%00", "/static/%00x", "/res?path=%2Ffilm.mkv%00.txt", "/res%00"}) {
    SCOPED_TRACE(target);
    httpserver::testing::RawConn c(port);
    c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The request asks for "Connection: close", so the end of the connection marks the reply as
    // complete before its status is read.
    c.WaitClosed();
    EXPECT_EQ(httpserver::testing::StatusOf(c.got()), 400) << c.got();
  }
  // An ObjectID with a NUL names nothing.
  auto [code, desc] = Fault(Browse("%2Ffilm.mkv%00.txt", "BrowseMetadata"));
  EXPECT_EQ(code, 701);
  EXPECT_THAT(desc, HasSubstr("bad ObjectID")) << desc;
}

}  // namespace
}  // namespace zorvex::cmd::serve::dlna
