// The one-node object store the swift tests run against, and the fault proxy in front of it.
#include "fs/fstest/peer/swift.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fs/fstest/peer/peer.h"
#include "fs/fstest/standin/forward.h"
#include "lib/context/context.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::fstest::peer {
namespace {

struct Got {
  int status = 0;
  http::Header header;
  std::string body;
};

Got Send(const std::string& method, const std::string& url, http::Header h = {}, std::string body = {},
         bool with_body = false) {
  static auto client = [] {
    httpclient::Options o;
    o.proxy = httpclient::ProxyConfig{};
    o.disable_compression = true;
    return httpclient::Client::New(std::move(o)).value();
  }();
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.header = std::move(h);
  if (with_body || !body.empty()) {
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<io::StringReader>(std::move(body));
  }
  auto res = client->Do(Context::Background(), std::move(req));
  EXPECT_TRUE(res.ok()) << method << " " << url << ": " << res.error().Message();
  if (!res.ok()) return {};
  Got g;
  g.status = res.value().status_code;
  g.header = res.value().header;
  if (method != "HEAD") g.body = io::ReadAll(*res.value().body).value_or("");
  return g;
}

http::Header Token(const std::string& token) {
  http::Header h;
  h.Set("X-Auth-Token", token);
  return h;
}

// v1 auth: the storage URL and the token.
std::pair<std::string, std::string> Auth(const std::string& auth_url, const std::string& user, const std::string& key) {
  http::Header h;
  h.Set("X-Auth-User", user);
  h.Set("X-Auth-Key", key);
  Got g = Send("GET", auth_url, h);
  EXPECT_EQ(g.status, 200) << g.body;
  return {g.header.Get("X-Storage-Url"), g.header.Get("X-Auth-Token")};
}

#define SWIFT_NODE(var)                                                                       \
  auto var##_r = SharedSwiftNode();                                                           \
  if (!var##_r.ok() && SwiftPackagesMissing(var##_r.error())) GTEST_SKIP() << var##_r.error().Message(); \
  ASSERT_TRUE(var##_r.ok()) << var##_r.error().Message();                                     \
  const SwiftNode& var = *var##_r.value()

struct ProxyCase {
  const char* name;
  bool plain;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class SwiftProxyTest : public ::testing::TestWithParam<ProxyCase> {};

// Each proxy: v1 auth, a container and objects written over HTTP, a dynamic large object read back
// whole, /info listing the middleware it runs, and the command-line client seeing what we wrote.
TEST_P(SwiftProxyTest, ServesWhatTheTestsNeed) {
  SWIFT_NODE(node);
  const bool plain = GetParam().plain;
  const std::string auth_url = plain ? node.PlainProxyAuthURL : node.AuthURL;
  ASSERT_FALSE(auth_url.empty());
  auto [storage, token] = Auth(auth_url, node.User, node.Key);
  EXPECT_EQ(storage, plain ? node.PlainProxyStorageURL : node.StorageURL);
  ASSERT_FALSE(token.empty());

  const std::string c = UniqueName("harness");
  EXPECT_EQ(Send("PUT", storage + "/" + c, Token(token), "", true).status, 201);
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/dir/hello.txt", Token(token), "hello").status, 201);
  Got got = Send("GET", storage + "/" + c + "/dir/hello.txt", Token(token));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(Send("GET", storage + "/" + c + "/dir/hello.txt", Token("AUTH_tkbad")).status, 401);

  // A dynamic large object: two segments under a prefix and a manifest naming it.
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/seg/big/0001", Token(token), "first-").status, 201);
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/seg/big/0002", Token(token), "second").status, 201);
  http::Header manifest = Token(token);
  manifest.Set("X-Object-Manifest", c + "/seg/big/");
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/big", manifest, "", true).status, 201);
  EXPECT_EQ(Send("GET", storage + "/" + c + "/big", Token(token)).body, "first-second");

  Got info = Send("GET", "http://127.0.0.1:" + std::to_string(plain ? node.PlainProxyPort : node.ProxyPort) + "/info");
  ASSERT_EQ(info.status, 200);
  auto j = jsonw::Parse(info.body);
  ASSERT_TRUE(j.ok()) << info.body;
  for (const char* m : {"tempurl", "versioned_writes", "swift", "tempauth"}) EXPECT_TRUE(j.value().contains(m)) << m;
  for (const char* m : {"bulk_upload", "bulk_delete", "slo"}) EXPECT_EQ(j.value().contains(m), !plain) << m;

  auto listed = plain ? node.PlainSwiftCLI({"list", c}) : node.SwiftCLI({"list", c});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(listed.value(), "big\ndir/hello.txt\nseg/big/0001\nseg/big/0002\n");
}

INSTANTIATE_TEST_SUITE_P(Proxies, SwiftProxyTest,
                         ::testing::Values(ProxyCase{"Full", false}, ProxyCase{"Plain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both proxies share one set of servers: what one writes the other reads, and a static large
// object is refused by the proxy without slo.
TEST(SwiftNodeTest, TheSecondProxyIsTheSameStoreWithoutSlo) {
  SWIFT_NODE(node);
  auto [storage, token] = Auth(node.AuthURL, node.User, node.Key);
  auto [plain_storage, plain_token] = Auth(node.PlainProxyAuthURL, node.User, node.Key);
  const std::string c = UniqueName("shared");
  ASSERT_EQ(Send("PUT", storage + "/" + c, Token(token), "", true).status, 201);
  ASSERT_EQ(Send("PUT", storage + "/" + c + "/seg", Token(token), "segment").status, 201);
  EXPECT_EQ(Send("GET", plain_storage + "/" + c + "/seg", Token(plain_token)).body, "segment");

  const std::string slo = "[{\"path\": \"/" + c + "/seg\"}]";
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/slo?multipart-manifest=put", Token(token), slo).status, 201);
  EXPECT_EQ(Send("GET", storage + "/" + c + "/slo", Token(token)).body, "segment");
  // Without slo the query is ignored and the manifest is stored as a plain object.
  ASSERT_EQ(Send("PUT", plain_storage + "/" + c + "/slo2?multipart-manifest=put", Token(plain_token), slo).status, 201);
  EXPECT_EQ(Send("GET", plain_storage + "/" + c + "/slo2", Token(plain_token)).body, slo);
}

// A leased account is empty and nobody else's; the container updater brings its figures to the
// account, which a HEAD then reports.
TEST(SwiftNodeTest, LeasedAccountAndContainerUpdater) {
  SWIFT_NODE(node);
  auto a = node.LeaseAccount();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = node.LeaseAccount();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE(a.value().Name, b.value().Name);

  auto t = node.AuthV1(a.value());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  const std::string storage = t.value().StorageURL, token = t.value().Token;
  EXPECT_EQ(storage, a.value().StorageURL);
  Got head = Send("HEAD", storage, Token(token));
  EXPECT_EQ(head.header.Get("X-Account-Container-Count"), "0");
  ASSERT_EQ(Send("PUT", storage + "/c", Token(token), "", true).status, 201);
  ASSERT_EQ(Send("PUT", storage + "/c/o", Token(token), std::string(1000, 'x')).status, 201);

  Error err = node.RunContainerUpdater();
  ASSERT_FALSE(err) << err.Message();
  head = Send("HEAD", storage, Token(token));
  EXPECT_EQ(head.header.Get("X-Account-Object-Count"), "1");
  EXPECT_EQ(head.header.Get("X-Account-Bytes-Used"), "1000");

  auto listed = node.SwiftCLI(a.value(), {"list", "c"});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(listed.value(), "o\n");
}

// A node of one's own: started with in-process proxies and no second proxy, and gone, processes
// and directory, when the object goes.
TEST(SwiftNodeTest, OwnNodeStopsByPid) {
  auto n = SwiftNode::Start({.workers = 0, .plain_proxy = false});
  if (!n.ok() && SwiftPackagesMissing(n.error())) GTEST_SKIP() << n.error().Message();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  std::shared_ptr<SwiftNode> node = std::move(n).value();
  EXPECT_TRUE(node->PlainProxyAuthURL.empty());
  auto [storage, token] = Auth(node->AuthURL, node->User, node->Key);
  EXPECT_EQ(Send("PUT", storage + "/own", Token(token), "", true).status, 201);
  const std::vector<int> pids = node->pids;
  const std::string dir = node->Dir;
  ASSERT_GE(pids.size(), 6u);  // memcached, three servers, the proxy, the watcher
  node.reset();
  for (int pid : pids) {
    // Gone, or a zombie (no command line) waiting for whoever inherited it.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "") << pid;
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Run by SharedNodeIsOneForTheBinary in a second process: writes the port of the node it got.
TEST(SwiftNodeTest, DISABLED_WriteSharedNodePort) {
  SWIFT_NODE(node);
  const char* out = std::getenv("ZORVEX_SWIFT_TEST_PORT_FILE");
  ASSERT_NE(out, nullptr);
  WriteFile(out, std::to_string(node.ProxyPort));
}

// ctest runs each test in a process of its own: another process of this binary gets the same node.
TEST(SwiftNodeTest, SharedNodeIsOneForTheBinary) {
  SWIFT_NODE(node);
  TempDir dir("swift-shared");
  const std::string file = dir.path() + "/port";
  const std::string cmd = "ZORVEX_SWIFT_TEST_PORT_FILE=" + file +
                          " /proc/" + std::to_string(::getpid()) + "/exe --gtest_also_run_disabled_tests"
                          " --gtest_filter=SwiftNodeTest.DISABLED_WriteSharedNodePort >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(file);
  int port = 0;
  in >> port;
  EXPECT_EQ(port, node.ProxyPort);
}

// A node started for shared use stops itself, by its pids, once nobody has held its users lock
// for the linger time.
TEST(SwiftNodeTest, SharedNodeStopsWhenUnused) {
  TempDir base("swift-linger");
  const std::string dir = base.path() + "/node";
  const std::string cmd = "/bin/bash " + SwiftNodeScript() + " start " + dir + " --workers 0 --no-plain --linger 2";
  int status = std::system((cmd + " >/dev/null 2>" + base.path() + "/err").c_str());
  std::ifstream errf(base.path() + "/err");
  std::string err((std::istreambuf_iterator<char>(errf)), std::istreambuf_iterator<char>());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << err;
  ASSERT_EQ(status, 0) << err;
  std::ifstream pidf(dir + "/pids");
  std::vector<int> pids;
  for (int p; pidf >> p;) pids.push_back(p);
  ASSERT_FALSE(pids.empty());
  // Generous: the watcher looks once a second, then stops every process group.
  for (int i = 0; i < 1200 && std::filesystem::exists(dir); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(dir));
  for (int pid : pids) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "") << pid;
  }
}

// Without the packages the script says which one is missing (exit status 3) before it starts
// anything, and the harness reads that as a reason to skip; other failures are not.
TEST(SwiftNodeTest, MissingPackageIsNamed) {
  TempDir dir("swift-missing");
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink("/usr/bin/python3", bin + "/python3");
  const std::string cmd = "PATH=" + bin + " /bin/bash " + SwiftNodeScript() + " start " + dir.path() +
                          "/node 2>" + dir.path() + "/err";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream in(dir.path() + "/err");
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "swift node: swift-proxy is not installed (scripts/deps.sh --test installs it)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/node"));
  EXPECT_TRUE(SwiftPackagesMissing(errors::New(err.substr(0, err.size() - 1))));
  EXPECT_FALSE(SwiftPackagesMissing(errors::New("swift node: the proxy did not start")));
}

// The fault proxy passes everything on (auth answers point back at it, since the Host header is
// kept) and answers chosen requests with 429 and Retry-After.
TEST(FaultProxyTest, ForwardsAndScriptsTooManyRequests) {
  SWIFT_NODE(node);
  auto p = standin::StartFaultProxy(node.ProxyPort, {{"put-object", "PUT", "/v1/{account}/{container}/{object}"}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& proxy = *p.value();
  proxy.AddFault("put-object", 2, standin::Fault::TooManyRequests(61));
  proxy.AddFault("forward", 5, standin::Fault::TooManyRequests(1));

  auto [storage, token] = Auth(proxy.URL() + "/auth/v1.0", node.User, node.Key);  // forward #1
  EXPECT_EQ(storage, proxy.URL() + "/v1/AUTH_test");
  const std::string c = UniqueName("faults");
  EXPECT_EQ(Send("PUT", storage + "/" + c, Token(token), "", true).status, 201);  // forward #2
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/a", Token(token), "aaa").status, 201);
  Got limited = Send("PUT", storage + "/" + c + "/b", Token(token), "bbb");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "61");
  EXPECT_EQ(Send("PUT", storage + "/" + c + "/b", Token(token), "bbb").status, 201);

  Got head = Send("HEAD", storage + "/" + c + "/b", Token(token));  // forward #3
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "3");
  EXPECT_EQ(head.header.Get("Etag"), "08f8e0260c64418510cefb2b06eee5cd");  // MD5 of "bbb"
  EXPECT_EQ(Send("GET", storage + "/" + c + "/b", Token(token)).body, "bbb");  // forward #4
  Got second = Send("GET", storage + "/" + c + "?format=json", Token(token));  // forward #5
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.header.Get("Retry-After"), "1");
  EXPECT_EQ(Send("GET", storage + "/" + c, Token(token)).body, "a\nb\n");
  EXPECT_EQ(proxy.Count("put-object"), 3);
  // The log masks the token.
  for (const auto& e : proxy.Log("put-object")) EXPECT_EQ(e.headers.at("X-Auth-Token"), "XXXX");
}

}  // namespace
}  // namespace zorvex::fstest::peer
