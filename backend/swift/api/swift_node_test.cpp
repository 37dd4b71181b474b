// The library against a real one-node object store (fs/fstest/peer), cross-checked with the
// store's own command-line client; versions 2 and 3 of the identity protocol through a stand-in
// identity server whose catalogue points at the real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "fs/fstest/peer/peer.h"
#include "fs/fstest/peer/swift.h"
#include "fs/fstest/standin/forward.h"
#include "fs/fstest/standin/standin.h"
#include "lib/gofmt/gofmt.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {
namespace {

using ::testing::HasSubstr;
namespace peer = fstest::peer;

const Context& Ctx() {
  // A function-local static is built on first use and lives until the program ends, so the
  // returned reference stays valid for work that goes on after a call returns, such as a streaming
  // upload.
  static const Context c;
  return c;
}

// The binary's shared node; tests skip only when its packages are missing (a node that is
// installed but does not start is a failure).
#define NODE_OR_SKIP(n)                                                            \
  Result<std::shared_ptr<peer::SwiftNode>> n##_shared = peer::SharedSwiftNode();  \
  if (!n##_shared.ok() && peer::SwiftPackagesMissing(n##_shared.error()))          \
    GTEST_SKIP() << n##_shared.error().Message();                                  \
  ASSERT_TRUE(n##_shared.ok()) << n##_shared.error().Message();                    \
  peer::SwiftNode* n = n##_shared->get();

// The options of a version 1 sign-in to n (at auth_url, else the node's).
ConnectionOptions NodeOptions(const peer::SwiftNode& n, const std::string& auth_url = "") {
  ConnectionOptions o;
  // Only the address changes. User and key remain the node's, so a proxy in front of the node
  // accepts the same account.
  o.AuthUrl = auth_url.empty() ? n.AuthURL : auth_url;
  o.UserName = n.User;
  o.ApiKey = n.Key;
  return o;
}

// Tests may call Authenticate themselves or go straight to a request, as the streaming test does;
// the connection then signs in when it needs to.
std::unique_ptr<Connection> Connect(const peer::SwiftNode& n, const std::string& auth_url = "") {
  return std::make_unique<Connection>(NodeOptions(n, auth_url));
}

// Computed locally from the expected content, in the same hex form as the store's Etag, so the two
// can be compared as strings.
std::string Md5Hex(std::string_view s) {
  internal::Md5 m;
  m.Update(io::AsBytes(s));
  return m.HexDigest();
}

// The length is also the seed, so a given n yields the same bytes on every run and a failure can
// be repeated. Two strings of equal length are therefore identical; content that has to differ
// needs a different n.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// A container of this test's own, deleted with its objects at the end.
class Scratch {
 public:
  // Keeps references to the connection and the node, so both must outlive the box. Where a test
  // has not authenticated yet, creating the container is also the request that makes the
  // connection sign in.
  Scratch(Connection& c, const peer::SwiftNode& n, std::string prefix)
      : c_(c), n_(n), name_(peer::UniqueName(prefix)) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. If creation fails, the test is marked failed but its body still runs.
    EXPECT_FALSE(c_.ContainerCreate(Ctx(), name_));
  }
  // Cleanup goes through the node's own client, so it does not depend on the state a test left its
  // connection in. value_or drops an error, so a failed cleanup does not fail the test.
  ~Scratch() { n_.SwiftCLI({"delete", name_}).value_or(""); }
  const std::string& name() const { return name_; }

 private:
  Connection& c_;
  const peer::SwiftNode& n_;
  std::string name_;
};

TEST(SwiftNode, ObjectsRoundTripWithTheStoresOwnClient) {
  // Declares n as a plain pointer beside n_shared, whose shared_ptr holds the node until the test
  // ends. The macro's skip and assert return from the enclosing function, so it has to stand in
  // the test body itself.
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  // The storage URL compared next is learnt from the sign-in, so this call has to come first.
  ASSERT_FALSE(c->Authenticate(Ctx()));
  EXPECT_EQ(c->GetStorageUrl(), n->StorageURL);
  Scratch box(*c, *n, "objects");

  ASSERT_FALSE(c->ObjectPutString(Ctx(), box.name(), "notes/hello.txt", "hello", ""));
  ObjectResult o = c->Object(Ctx(), box.name(), "notes/hello.txt");
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.object.Bytes, 5);
  EXPECT_EQ(o.object.Hash, Md5Hex("hello"));
  // The put passed an empty content type, so this value was derived from the .txt ending.
  EXPECT_EQ(o.object.ContentType, "text/plain; charset=utf-8");
  EXPECT_FALSE(o.object.LastModified.IsZero());
  EXPECT_EQ(o.object.ObjectType, ObjectTypeRegular);
  EXPECT_EQ(c->ObjectGetString(Ctx(), box.name(), "notes/hello.txt").bytes, "hello");
  // Asking through the other client shows that the store holds the object under this name, not
  // merely that the library agrees with itself.
  Result<std::string> stat = n->SwiftCLI({"stat", box.name(), "notes/hello.txt"});
  ASSERT_TRUE(stat.ok()) << stat.error().Message();
  EXPECT_THAT(*stat, HasSubstr(Md5Hex("hello")));

  // Content types: by extension, the default, and the caller's header over both.
  io::StringReader a("x"), b("x");
  ASSERT_FALSE(c->ObjectPut(Ctx(), box.name(), "plain", a, true, "", "").err);
  EXPECT_EQ(c->Object(Ctx(), box.name(), "plain").object.ContentType, "application/octet-stream");
  // b is a second reader because the previous put has read a to its end. The .txt ending alone
  // would give text/plain, so the result shows that the header wins.
  ASSERT_FALSE(c->ObjectPut(Ctx(), box.name(), "over.txt", b, true, "", "", {{"Content-Type", "x-test/own"}}).err);
  EXPECT_EQ(c->Object(Ctx(), box.name(), "over.txt").object.ContentType, "x-test/own");

  // Metadata, copy, move and a new content type.
  Metadata m;
  m.SetModTime(Time::Unix(1500000000, 500000000));
  ASSERT_FALSE(c->ObjectUpdate(Ctx(), box.name(), "notes/hello.txt", m.ObjectHeaders()));
  o = c->Object(Ctx(), box.name(), "notes/hello.txt");
  // 1500000000 s and 500000000 ns make 1500000000500000000 ns, so the half second has to survive
  // the trip through the header.
  EXPECT_EQ(o.headers.ObjectMetadata().GetModTime()->UnixNanos(), 1500000000500000000);
  // The space and question mark here, and the # in the next name, must be escaped in the request
  // path: a bare ? would start a query and a bare # a fragment.
  ASSERT_FALSE(c->ObjectCopy(Ctx(), box.name(), "notes/hello.txt", box.name(), "copy of hello?").err);
  ASSERT_FALSE(c->ObjectMove(Ctx(), box.name(), "copy of hello?", box.name(), "moved #1"));
  ASSERT_FALSE(c->ObjectUpdateContentType(Ctx(), box.name(), "moved #1", "text/x-moved"));
  EXPECT_EQ(c->Object(Ctx(), box.name(), "moved #1").object.ContentType, "text/x-moved");
  Result<std::string> list = n->SwiftCLI({"list", box.name()});
  ASSERT_TRUE(list.ok());
  // The listing is in name order. The absence of "copy of hello?" shows that the move removed its
  // source; the four names left are the count checked at the end of the test.
  EXPECT_EQ(*list, "moved #1\nnotes/hello.txt\nover.txt\nplain\n");

  // The errors of the status maps.
  EXPECT_EQ(c->Object(Ctx(), box.name(), "absent").err, ErrObjectNotFound());
  EXPECT_EQ(c->ObjectDelete(Ctx(), box.name(), "absent"), ErrObjectNotFound());
  // A missing container gives a different error from a missing object, so the error depends on the
  // kind of call and not on the status alone.
  EXPECT_EQ(c->Container(Ctx(), box.name() + "-absent").err, ErrContainerNotFound());
  // The box still holds four objects, so the delete is refused and the container remains for the
  // lookup below.
  EXPECT_EQ(c->ContainerDelete(Ctx(), box.name()), ErrContainerNotEmpty());
  ContainerResult ct = c->Container(Ctx(), box.name());
  ASSERT_FALSE(ct.err);
  EXPECT_EQ(ct.container.Count, 4);
}

TEST(SwiftNode, StreamingUploadChecksItsDigest) {
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  Scratch box(*c, *n, "stream");
  // 3 MiB and 17 bytes is 3145745 bytes. Written in pieces of 102400, that makes 30 full writes
  // and a last one of 73745, so the end does not fall on a piece boundary.
  const std::string data = RandomBytes(3 * 1024 * 1024 + 17);

  std::unique_ptr<ObjectCreateFile> f = c->ObjectCreate(Ctx(), box.name(), "big.bin", true, "", "");
  // The headers come from the store's reply, which exists once the upload has finished; until
  // Close they are reported as an error.
  EXPECT_EQ(f->Headers().error().Message(), "Cannot get metadata, object upload failed or has not yet completed.");
  for (size_t at = 0; at < data.size(); at += 100 * 1024) {
    // substr cuts the last piece down to what is left, so the loop needs no special case for it.
    ASSERT_FALSE(f->Write(io::AsBytes(std::string_view(data).substr(at, 100 * 1024))).err);
  }
  // Close ends the body and returns the outcome of the whole upload. Successful writes alone do
  // not mean that the object was stored.
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(f->Headers()->Get("Etag"), Md5Hex(data));
  zorvex::Error late = f->Write(io::AsBytes("more")).err;
  EXPECT_EQ(late.Message(), "Write on closed file");
  EXPECT_EQ(StatusOf(late), 500);
  // "-o -" sends the content to standard output, which the helper returns as a string.
  Result<std::string> got = n->SwiftCLI({"download", box.name(), "big.bin", "-o", "-"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Digests are compared instead of the strings, so a mismatch prints two short values and not
  // megabytes of binary data.
  EXPECT_EQ(Md5Hex(*got), Md5Hex(data));

  // A given hash is the store's to check: a wrong one is refused there, no local check is made.
  f = c->ObjectCreate(Ctx(), box.name(), "wrong", true, Md5Hex("other"), "");
  // The write succeeds although the hash is wrong: the store can judge it only after the whole
  // body has arrived, so the error appears at Close.
  ASSERT_FALSE(f->Write(io::AsBytes("content")).err);
  EXPECT_EQ(f->Close(), ErrObjectCorrupted());
  EXPECT_EQ(c->Object(Ctx(), box.name(), "wrong").err, ErrObjectNotFound());
  f = c->ObjectCreate(Ctx(), box.name(), "right", true, Md5Hex("content"), "");
  ASSERT_FALSE(f->Write(io::AsBytes("content")).err);
  EXPECT_FALSE(f->Close());

  // An upload dropped without Close stores nothing.
  f = c->ObjectCreate(Ctx(), box.name(), "abandoned", true, "", "");
  ASSERT_FALSE(f->Write(io::AsBytes("partial")).err);
  // Destroying the file ends the upload while its body is incomplete, so this has to happen before
  // the lookup below.
  f.reset();
  EXPECT_EQ(c->Object(Ctx(), box.name(), "abandoned").err, ErrObjectNotFound());
}

TEST(SwiftNode, SeekingReaderAsksOnlyWhenItMustAndChecksWholeReads) {
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  Scratch box(*c, *n, "seek");
  const std::string data = RandomBytes(100);
  ASSERT_FALSE(c->ObjectPutString(Ctx(), box.name(), "o", data, ""));
  // The route matches GETs of the object "o" alone, so sign-ins and container requests do not
  // enter the count. "get" is the label that Count and Log look it up by.
  auto proxy = standin::StartFaultProxy(n->ProxyPort, {{"get", "GET", "/v1/{account}/{container}/o"}}).value();
  // Signing in through the proxy is what leads the later object requests there too; otherwise the
  // counts below would stay at zero. The put above went through c, directly to the node.
  auto via = Connect(*n, proxy->URL() + "/auth/v1.0");

  OpenResult o = via->ObjectOpen(Ctx(), box.name(), "o", true);
  ASSERT_FALSE(o.err) << o.err.Message();
  // f refers to the file owned by o, and o is assigned again further down, so f must not be used
  // after that point.
  ObjectOpenFile& f = *o.file;
  EXPECT_EQ(f.Length().value(), 100);
  std::string buf(10, '\0');
  ASSERT_EQ(io::ReadFull(f, io::AsWritableBytes(buf)).n, 10u);
  EXPECT_EQ(buf, data.substr(0, 10));
  EXPECT_EQ(f.Seek(0, io::kSeekCurrent).value(), 10);  // where it is: nothing asked
  EXPECT_EQ(f.Seek(0, io::kSeekEnd).value(), 100);     // at the end: nothing asked, reads end
  EXPECT_EQ(f.Read(io::AsWritableBytes(buf)).err, io::ErrEOF());
  // The one request is the open itself. Neither the two seeks nor the read at the end has caused
  // another.
  EXPECT_EQ(proxy->Count("get"), 1);
  // 100 - 10 = 90. This leaves the current position, so the next bytes need a second GET, starting
  // at offset 90.
  EXPECT_EQ(f.Seek(-10, io::kSeekEnd).value(), 90);
  ASSERT_EQ(io::ReadFull(f, io::AsWritableBytes(buf)).n, 10u);
  EXPECT_EQ(buf, data.substr(90));
  EXPECT_EQ(f.Seek(0, io::kSeekStart).value(), 0);
  ASSERT_EQ(io::ReadAll(f).value(), data);
  std::vector<standin::LogEntry> gets = proxy->Log("get");
  // The open, the tail from 90 and the restart from 0 make three.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1].headers["Range"], "bytes=90-");
  // Going back to offset 0 asks for the whole object again with a plain GET, where a range from 0
  // would be redundant.
  EXPECT_FALSE(gets[2].headers.contains("Range"));
  EXPECT_FALSE(f.Close());
  // 7 is none of the three whence values, and this is reported even though the file is already
  // closed.
  EXPECT_EQ(f.Seek(1, 7).error().Message(), "Unknown whence in ObjectOpenFile.Seek");

  // A whole read is checked at Close.
  o = via->ObjectOpen(Ctx(), box.name(), "o", true);
  ASSERT_EQ(io::ReadAll(*o.file).value(), data);
  EXPECT_FALSE(o.file->Close());
}

TEST(SwiftNode, LargeObjectsReadWithoutAWholeDigest) {
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  Scratch box(*c, *n, "lo");
  // The segments have a container of their own, so the listing of box at the end holds the two
  // manifests and nothing else.
  Scratch segs(*c, *n, "lo-segments");
  const std::string one = RandomBytes(1024 * 1024 + 3), two = "tail";
  ASSERT_FALSE(c->ObjectPutString(Ctx(), segs.name(), "dlo/0001", one, ""));
  ASSERT_FALSE(c->ObjectPutString(Ctx(), segs.name(), "dlo/0002", two, ""));
  io::StringReader empty("");
  // A dynamic large object is an empty object whose header names a container and prefix. On a GET
  // the store joins the objects under that prefix in name order, so 0001 has to sort before 0002.
  ASSERT_FALSE(c->ObjectPut(Ctx(), box.name(), "dynamic", empty, true, "", "",
                            {{"X-Object-Manifest", segs.name() + "/dlo/"}, {"Content-Length", "0"}})
                   .err);
  jsonw::Json manifest = jsonw::Json::array();
  // The store checks the etag and size of each entry against the segment when it accepts the
  // manifest, so both are taken from the very data uploaded above.
  manifest.push_back({{"path", segs.name() + "/dlo/0001"}, {"etag", Md5Hex(one)}, {"size_bytes", one.size()}});
  manifest.push_back({{"path", segs.name() + "/dlo/0002"}, {"etag", Md5Hex(two)}, {"size_bytes", two.size()}});
  io::StringReader slo(manifest.dump());
  // The query parameter multipart-manifest=put makes the store treat the body as a manifest and
  // not as content. The hash check is off because the Etag of a static large object is not the MD5
  // of the manifest sent.
  ASSERT_FALSE(c->objectPut(Ctx(), box.name(), "static", slo, false, "", "", {},
                            Values{{"multipart-manifest", {"put"}}})
                   .err);
  for (const char* name : {"dynamic", "static"}) {
    ObjectResult o = c->Object(Ctx(), box.name(), name);
    ASSERT_FALSE(o.err) << name << ": " << o.err.Message();
    EXPECT_EQ(o.object.ObjectType, std::string(name) == "dynamic" ? ObjectTypeDynamic : ObjectTypeStatic);
    // The size is that of the joined segments, 1048579 + 4 = 1048583 bytes, not that of the
    // manifest.
    EXPECT_EQ(o.object.Bytes, static_cast<int64_t>(one.size() + two.size())) << name;
    // The Etag of a large object is not the MD5 of its joined content, so a reader that compared
    // the two would fail here on intact data.
    BytesResult got = c->ObjectGetBytes(Ctx(), box.name(), name);
    ASSERT_FALSE(got.err) << name << ": " << got.err.Message();
    // A plain boolean check, so that a mismatch does not print a megabyte of random bytes.
    EXPECT_TRUE(got.bytes == one + two) << name;
  }
  Listing<Object> listed = c->ObjectsAll(Ctx(), box.name());
  ASSERT_FALSE(listed.err);
  ASSERT_EQ(listed.items.size(), 2u);
  // Listings come in name order: "dynamic" is item 0 and "static" item 1.
  EXPECT_EQ(listed.items[1].ObjectType, ObjectTypeStatic);
  EXPECT_FALSE(listed.items[1].SLOHash.empty());
}

TEST(SwiftNode, ListingsAndPseudoDirectories) {
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  Scratch box(*c, *n, "list");
  // Each object's content is its own name, so "b" is one byte long with the digest of "b", as
  // checked below.
  for (const char* name : {"a/1", "a/2", "b", "c d"}) ASSERT_FALSE(c->ObjectPutString(Ctx(), box.name(), name, name, ""));
  ObjectsOpts opts;
  opts.Delimiter = '/';
  Listing<Object> l = c->ObjectsAll(Ctx(), box.name(), &opts);
  ASSERT_FALSE(l.err) << l.err.Message();
  // With the delimiter, a/1 and a/2 collapse into the single entry "a/", so four objects give
  // three entries.
  ASSERT_EQ(l.items.size(), 3u);
  EXPECT_EQ(l.items[0].Name, "a/");
  EXPECT_TRUE(l.items[0].PseudoDirectory);
  EXPECT_EQ(l.items[0].ContentType, "application/directory");
  EXPECT_EQ(l.items[1].Name, "b");
  EXPECT_EQ(l.items[1].Hash, Md5Hex("b"));
  EXPECT_EQ(l.items[1].Bytes, 1);
  EXPECT_FALSE(l.items[1].LastModified.IsZero());
  EXPECT_EQ(c->ObjectNamesAll(Ctx(), box.name()).items, (std::vector<std::string>{"a/1", "a/2", "b", "c d"}));
  // Clears the delimiter, which would otherwise stay in force for the next listing.
  opts = {};
  opts.Prefix = "a/";
  // Limit sets the size of a page, not of the result. With one name per page, both names still
  // come back because the call goes on until the listing ends.
  opts.Limit = 1;
  EXPECT_EQ(c->ObjectNamesAll(Ctx(), box.name(), &opts).items, (std::vector<std::string>{"a/1", "a/2"}));
  ContainersOpts copts;
  // The node is shared and may hold other tests' containers; the unique name as prefix narrows the
  // listing to this one.
  copts.Prefix = box.name();
  Result<std::vector<Container>> cs = c->ContainersAll(Ctx(), &copts);
  ASSERT_TRUE(cs.ok());
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ((*cs)[0].Name, box.name());
  EXPECT_EQ(c->ObjectNames(Ctx(), box.name() + "-absent").err, ErrContainerNotFound());
}

TEST(SwiftNode, ClusterInformation) {
  NODE_OR_SKIP(n);
  auto full = Connect(*n);
  ASSERT_FALSE(full->Authenticate(Ctx()));
  Result<SwiftInfo> info = full->cachedQueryInfo(Ctx());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_TRUE(info->SupportsSLO());
  EXPECT_TRUE(info->SupportsBulkDelete());
  EXPECT_GE(info->SLOMinSegmentSize(), 0);
  // The second proxy is optional. Without its address the test ends here, with the checks above
  // still counting.
  if (n->PlainProxyAuthURL.empty()) return;
  auto plain = Connect(*n, n->PlainProxyAuthURL);
  ASSERT_FALSE(plain->Authenticate(Ctx()));
  Result<SwiftInfo> pinfo = plain->QueryInfo(Ctx());
  ASSERT_TRUE(pinfo.ok());
  EXPECT_FALSE(pinfo->SupportsSLO());
  EXPECT_FALSE(pinfo->SupportsBulkDelete());
  // Without large object support in the reply, the minimum falls back to 1.
  EXPECT_EQ(pinfo->SLOMinSegmentSize(), 1);
}

TEST(SwiftNode, TemporaryUrlServesAGetWithoutAToken) {
  NODE_OR_SKIP(n);
  // The test sets account metadata and checks account totals, so it needs an account that other
  // tests do not store in.
  Result<peer::SwiftAccount> acct = n->LeaseAccount();
  ASSERT_TRUE(acct.ok()) << acct.error().Message();
  ConnectionOptions o;
  o.AuthUrl = n->AuthURL;
  o.UserName = acct->User;
  o.ApiKey = acct->Key;
  Connection c(std::move(o));
  Scratch box(c, *n, "tempurl");
  // The store checks a temporary URL against the key held in the account's metadata, so the key
  // has to be set before the URL is used.
  ASSERT_FALSE(c.AccountUpdate(Ctx(), {{"X-Account-Meta-Temp-Url-Key", "s3cret"}}));
  ASSERT_FALSE(c.ObjectPutString(Ctx(), box.name(), "shared", "by link", ""));
  auto client = httpclient::Client::New({}).value();
  // Goes through a separate HTTP client with no token added, so whatever access it gets comes from
  // the URL alone.
  auto get = [&](const std::string& url) {
    httpclient::Request req;
    req.url = url;
    Result<httpclient::Response> r = client->Do(Ctx(), std::move(req));
    EXPECT_TRUE(r.ok());
    return std::make_pair(r->status_code, io::ReadAll(*r->body).value_or(""));
  };
  const Time expires = Time::Now().Add(std::chrono::minutes(5));
  EXPECT_EQ(get(c.ObjectTempUrl(box.name(), "shared", "s3cret", "GET", expires)), std::make_pair(200, std::string("by link")));
  // Everything but the signing key is the same as above, so the 401 is due to the signature.
  EXPECT_EQ(get(c.ObjectTempUrl(box.name(), "shared", "wrong", "GET", expires)).first, 401);
  // The account as a whole, once its containers' figures have reached it.
  ASSERT_TRUE(!n->RunContainerUpdater());
  AccountResult a = c.Account(Ctx());
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.account.Containers, 1);
  EXPECT_EQ(a.account.Objects, 1);
  // "by link" is 7 bytes.
  EXPECT_EQ(a.account.BytesUsed, 7);
  // The metadata view drops the X-Account-Meta- prefix and lower-cases the rest of the name.
  EXPECT_EQ(a.headers.AccountMetadata()["temp-url-key"], "s3cret");
}

TEST(SwiftNode, BulkDeleteAndArchiveUpload) {
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  Scratch box(*c, *n, "bulk");
  ASSERT_FALSE(c->ObjectPutString(Ctx(), box.name(), "here now", "x", ""));
  // A name that does not exist is counted as not found and is no error: of the two names, one is
  // deleted and one not found.
  auto [del, err] = c->BulkDelete(Ctx(), box.name(), {"here now", "never there"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(del.NumberDeleted, 1);
  EXPECT_EQ(del.NumberNotFound, 1);
  EXPECT_TRUE(del.Errors.empty());
  EXPECT_EQ(c->Object(Ctx(), box.name(), "here now").err, ErrObjectNotFound());
  // An empty list succeeds with a count of zero, so callers need not test for it first.
  auto [none, none_err] = c->BulkDelete(Ctx(), box.name(), {});
  EXPECT_FALSE(none_err);
  EXPECT_EQ(none.NumberDeleted, 0);

  peer::TempDir dir("swift-bulk");
  peer::WriteFile(dir.path() + "/tree/x/1.txt", "one");
  peer::WriteFile(dir.path() + "/tree/x/2.txt", "two");
  // -C makes tar enter the tree first, so member names start with x/ and become the object names
  // without the temporary path.
  ASSERT_EQ(std::system(("tar -C " + dir.path() + "/tree -cf " + dir.path() + "/a.tar x").c_str()), 0);
  std::ifstream in(dir.path() + "/a.tar", std::ios::binary);
  io::StringReader archive(std::string(std::istreambuf_iterator<char>(in), {}));
  auto [up, up_err] = c->BulkUpload(Ctx(), box.name(), archive, "tar");
  ASSERT_FALSE(up_err) << up_err.Message();
  // The archive also has an entry for the directory x, but only the two files are counted as
  // created.
  EXPECT_EQ(up.NumberCreated, 2);
  EXPECT_EQ(c->ObjectNamesAll(Ctx(), box.name()).items, (std::vector<std::string>{"x/1.txt", "x/2.txt"}));
  EXPECT_EQ(c->ObjectGetString(Ctx(), box.name(), "x/2.txt").bytes, "two");
}

TEST(SwiftNode, VersionContainersKeepOldContent) {
  NODE_OR_SKIP(n);
  auto c = Connect(*n);
  // Scratch is not used, because VersionContainerCreate itself makes both containers; they are
  // deleted by hand at the end.
  const std::string cur = peer::UniqueName("current"), ver = peer::UniqueName("versions");
  ASSERT_FALSE(c->VersionContainerCreate(Ctx(), cur, ver));
  ASSERT_FALSE(c->ObjectPutString(Ctx(), cur, "abc", "first", ""));
  // The first put had nothing to replace. This one does, so the store moves "first" to the
  // versions container, which then holds exactly one object.
  ASSERT_FALSE(c->ObjectPutString(Ctx(), cur, "abc", "second", ""));
  Listing<std::string> versions = c->VersionObjectList(Ctx(), ver, "abc");
  ASSERT_FALSE(versions.err);
  ASSERT_EQ(versions.items.size(), 1u);
  // A kept version is named by the length of the original name in three hex digits, the name, a
  // slash and a timestamp: "abc" has 3 characters, hence 003abc/.
  EXPECT_THAT(versions.items[0], ::testing::StartsWith("003abc/"));
  EXPECT_EQ(c->ObjectGetString(Ctx(), ver, versions.items[0]).bytes, "first");
  // This has to come before the deletes: while versioning is on, deleting an object brings its
  // latest kept version back.
  ASSERT_FALSE(c->VersionDisable(Ctx(), cur));
  EXPECT_EQ(c->Container(Ctx(), cur).headers.Get("X-Versions-Location"), "");
  n->SwiftCLI({"delete", cur}).value_or("");
  n->SwiftCLI({"delete", ver}).value_or("");
}

TEST(SwiftNode, RefusedTokenIsRenewedAgainstTheStore) {
  NODE_OR_SKIP(n);
  ConnectionOptions o = NodeOptions(*n);
  // With a storage URL and a token both given, the connection starts out as if signed in, so the
  // made-up token really reaches the store.
  o.StorageUrl = n->StorageURL;
  o.AuthToken = "AUTH_tk00000000000000000000000000000000";
  auto c = std::make_unique<Connection>(std::move(o));
  // Creating the container is the first request to meet the refused token, so renewal has to
  // happen inside this call, unseen by the caller.
  Scratch box(*c, *n, "renew");
  EXPECT_FALSE(c->ObjectPutString(Ctx(), box.name(), "o", "x", ""));
  EXPECT_NE(c->GetAuthToken(), "AUTH_tk00000000000000000000000000000000");
}

// The stand-in identity service: version 2 and 3 token requests answered with the real store's
// storage URL and a real token (from its version 1 sign-in).
struct Identity {
  std::unique_ptr<standin::Standin> s;
  std::string storage_url, token;
  // Atomic because the test changes it while the server's handlers may read it. A change affects
  // tokens handed out later, not those a client already holds.
  std::atomic<int> expires_in{3600};
  std::mutex mu;
  // Request bodies in order of arrival, from both routes. Refused requests are in it too, since
  // handlers record before they judge.
  std::vector<std::string> bodies;

  static std::unique_ptr<Identity> Start(const peer::SwiftNode& n) {
    auto id = std::make_unique<Identity>();
    Result<peer::SwiftToken> v1 = n.AuthV1();
    // The null pointer stands for a failed sign-in; the tests assert on it before use.
    if (!v1.ok()) return nullptr;
    id->storage_url = v1->StorageURL;
    id->token = v1->Token;
    id->s = standin::Standin::Start({}).value();
    // The handlers keep this plain pointer. Returning the unique_ptr moves ownership but not the
    // object, so the address stays right as long as the Identity lives.
    Identity* self = id.get();
    id->s->AddRoute("v2", "POST", "/v2.0/tokens").Handle([self](standin::Call& c) {
      self->Record(c.body);
      // Only the password form is accepted.
      if (!c.BodyJSON()["auth"].contains("passwordCredentials")) return c.reply.Text(401, "use your password");
      // The internal address uses the reserved .invalid domain, so choosing it in place of the
      // public one would make the next storage request fail.
      jsonw::Json ep = {{"region", "RegionOne"}, {"publicURL", self->storage_url}, {"internalURL", "http://internal.invalid"}};
      c.reply.JSON(200, {{"access",
                          {{"token", {{"id", self->token}, {"expires", self->Expiry()}}},
                           {"serviceCatalog", jsonw::Json::array({{{"type", "object-store"},
                                                                   {"endpoints", jsonw::Json::array({ep})}}})}}}});
    });
    id->s->AddRoute("v3", "POST", "/v3/auth/tokens").Handle([self](standin::Call& c) {
      self->Record(c.body);
      jsonw::Json ep = {{"interface", "public"}, {"region", "RegionOne"}, {"url", self->storage_url}};
      c.reply.JSON(201, {{"token",
                          {{"expires_at", self->Expiry()},
                           {"catalog", jsonw::Json::array({{{"type", "object-store"},
                                                            {"endpoints", jsonw::Json::array({ep})}}})}}}});
      // In version 3 the token travels in this header; the body carries the expiry and the
      // catalogue.
      c.reply.header.Set("X-Subject-Token", self->token);
    });
    return id;
  }
  void Record(const std::string& body) {
    std::lock_guard lk(mu);
    bodies.push_back(body);
  }
  // Worked out from the current time for each reply, so a token's life starts when it is
  // requested.
  std::string Expiry() const {
    return Time::Now().Add(std::chrono::seconds(expires_in.load())).UTC().RFC3339Nano();
  }
  std::shared_ptr<Transport> Trusting() const {
    httpclient::Options o;
    o.ca_file = standin::TestCerts().value().ca_file;
    return ClientTransport(httpclient::Client::New(o).value());
  }
};

TEST(SwiftNode, Version2SignInSwitchesFormOnceAndKeepsIt) {
  NODE_OR_SKIP(n);
  auto id = Identity::Start(*n);
  ASSERT_TRUE(id);
  ConnectionOptions o;
  o.AuthUrl = id->s->URL() + "/v2.0";
  o.UserName = "tester";
  o.ApiKey = std::string(40, 'p');  // looks like an API key: that form goes first
  o.Region = "RegionOne";
  o.Transport = id->Trusting();
  Connection c(std::move(o));
  // Creating the container signs in twice: the API key form gets a 401, then the password form
  // succeeds. These are the first two bodies.
  Scratch box(c, *n, "v2");
  ASSERT_FALSE(c.ObjectPutString(Ctx(), box.name(), "o", "via v2", ""));
  EXPECT_EQ(c.GetStorageUrl(), id->storage_url);
  // Drops the token but not the form that worked, so the next request adds a single sign-in, the
  // third body, in the password form.
  c.UnAuthenticate();
  EXPECT_EQ(c.ObjectGetString(Ctx(), box.name(), "o").bytes, "via v2");
  ASSERT_EQ(id->bodies.size(), 3u);
  EXPECT_THAT(id->bodies[0], HasSubstr("RAX-KSKEY:apiKeyCredentials"));
  EXPECT_THAT(id->bodies[1], HasSubstr("passwordCredentials"));
  EXPECT_THAT(id->bodies[2], HasSubstr("passwordCredentials"));

  // A token is used until 60 s before it expires, then fetched again before the next request.
  id->expires_in = 62;
  // The connection still holds a token good for an hour, so it must be dropped to obtain one that
  // lasts 62 s.
  c.UnAuthenticate();
  ASSERT_FALSE(c.Container(Ctx(), box.name()).err);
  ASSERT_FALSE(c.Container(Ctx(), box.name()).err);
  // Three sign-ins before and one now. The second lookup reuses the token, which has more than 60
  // s left.
  EXPECT_EQ(id->s->Count("v2"), 4);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // 59 s left
  ASSERT_FALSE(c.Container(Ctx(), box.name()).err);
  EXPECT_EQ(id->s->Count("v2"), 5);

  // A region without an object store endpoint.
  ConnectionOptions elsewhere_opt;
  elsewhere_opt.AuthUrl = c.Options().AuthUrl;
  elsewhere_opt.ApiKey = "short";
  // The catalogue lists RegionOne alone, so the token arrives but no storage URL can be chosen,
  // and sign-in as a whole fails.
  elsewhere_opt.Region = "RegionTwo";
  elsewhere_opt.Transport = id->Trusting();
  Connection elsewhere(std::move(elsewhere_opt));
  EXPECT_EQ(elsewhere.Authenticate(Ctx()).Message(), "Response didn't have storage url and auth token");
}

TEST(SwiftNode, Version3SignInWithProjectScope) {
  NODE_OR_SKIP(n);
  auto id = Identity::Start(*n);
  ASSERT_TRUE(id);
  ConnectionOptions o;
  o.AuthUrl = id->s->URL() + "/v3";
  o.UserName = "tester";
  o.ApiKey = "secret";
  // The tenant becomes the project name in the token's scope. No domain is set here, so the scope
  // checked below carries "Default".
  o.Tenant = "project";
  o.Transport = id->Trusting();
  Connection c(std::move(o));
  ASSERT_FALSE(c.Authenticate(Ctx()));
  EXPECT_EQ(c.GetAuthToken(), id->token);
  Scratch box(c, *n, "v3");
  EXPECT_FALSE(c.Container(Ctx(), box.name()).err);
  // ASSERT, because the next line reads bodies[0], which must exist.
  ASSERT_FALSE(id->bodies.empty());
  EXPECT_EQ(jsonw::Parse(id->bodies[0]).value()["auth"]["scope"],
            jsonw::Parse(R"({"project":{"name":"project","domain":{"name":"Default"}}})").value());

  ConnectionOptions admin_opt;
  admin_opt.AuthUrl = c.Options().AuthUrl;
  admin_opt.ApiKey = "token";
  // The version 3 catalogue offers a public endpoint alone, so asking for "admin" finds no storage
  // URL and fails like the missing region above.
  admin_opt.EndpointType = "admin";
  admin_opt.Transport = id->Trusting();
  Connection admin(std::move(admin_opt));
  EXPECT_EQ(admin.Authenticate(Ctx()).Message(), "Response didn't have storage url and auth token");
}

}  // namespace
}  // namespace zorvex::backend::swift::api
