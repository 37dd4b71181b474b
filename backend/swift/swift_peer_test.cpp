// The swift backend against a real one-node store (both proxies: with bulk and slo, and without).
#include <sys/stat.h>

#include <fstream>

#include "backend/swift/swift_test_util.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/peer/peer.h"
#include "fs/fstest/standin/forward.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/operations/check.h"

namespace zorvex::backend::swift {
namespace {

using namespace testutil;

constexpr int64_t kMiB = 1 << 20;

class SwiftPeer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto n = peer::SharedSwiftNode();
    if (!n.ok()) GTEST_SKIP() << n.error().Message();
    node_ = *n;
    if (plain() && node_->PlainProxyAuthURL.empty()) GTEST_SKIP() << "no second proxy";
    container_ = peer::UniqueName("sw");
    c_ = connect(*node_, authURL());
    ASSERT_TRUE(c_);
  }
  void TearDown() override {
    if (c_) removeContainer(*c_, container_);
  }
  bool plain() const { return GetParam(); }
  std::string authURL() const { return plain() ? node_->PlainProxyAuthURL : node_->AuthURL; }

  std::map<std::string, std::string> settings(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> m = {{"type", "swift"},   {"user", node_->User}, {"key", node_->Key},
                                            {"auth", authURL()}, {"chunk_size", "1M"}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r =
        NewFs(Context(), "sw", root.empty() ? container_ : root, std::make_shared<configmap::Simple>(settings(extra)));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // The segment names of the object at path, without the path.
  std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& n : names(*c_, container_ + "_segments", path + "/")) out.push_back(n.substr(path.size() + 1));
    return out;
  }
  sw::ObjectResult head(const std::string& path) { return c_->Object(Context(), container_, path); }

  std::shared_ptr<peer::SwiftNode> node_;
  std::string container_;
  std::shared_ptr<sw::Connection> c_;
};

INSTANTIATE_TEST_SUITE_P(Proxies, SwiftPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Full"; });

// chunk_size bytes go in one PUT; one byte more is two segments and a manifest.
TEST_P(SwiftPeer, ChunkBoundary) {
  fs::FsPtr f = remote();
  const Time t = Time::Unix(1500000000, 123456789);
  const std::string exact = pattern(kMiB, 1), over = pattern(kMiB + 1, 2);
  ASSERT_TRUE(put(f, "exact", exact, t).ok());
  auto o = put(f, "dir/over", over, t);
  ASSERT_TRUE(o.ok()) << o.error().Message();

  EXPECT_FALSE(head("exact").headers.IsLargeObjectDLO());
  EXPECT_TRUE(segments("exact").empty());
  sw::ObjectResult h = head("dir/over");
  ASSERT_FALSE(h.err) << h.err.Message();
  EXPECT_TRUE(h.headers.IsLargeObjectDLO());
  std::vector<std::string> segs = segments("dir/over");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_TRUE(segs[0].ends_with("/1048577/00000000")) << segs[0];
  EXPECT_TRUE(segs[1].ends_with("/1048577/00000001")) << segs[1];
  EXPECT_EQ(c_->Object(Context(), container_ + "_segments", "dir/over/" + segs[1]).object.Bytes, 1);

  auto got = read(f, "dir/over");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == over);
  auto fresh = f->NewObject(Context(), "dir/over");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->Size(), kMiB + 1);
  EXPECT_EQ((*fresh)->ModTime(Context()), t);
  EXPECT_EQ((*fresh)->Hash(Context(), hash::MD5).value(), "");
  // A new time on a segmented object keeps its manifest (the POST sends it again).
  const Time t2 = Time::Unix(1600000000, 5);
  ASSERT_FALSE((*fresh)->SetModTime(Context(), t2));
  auto again = f->NewObject(Context(), "dir/over");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ModTime(Context()), t2);
  EXPECT_TRUE(read(f, "dir/over").value() == over);
  auto small = f->NewObject(Context(), "exact");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)->Hash(Context(), hash::MD5).value(), md5Hex(exact));
}

// Streams: with no_chunk one PUT of whatever arrives; without, always segments (an empty one is
// a manifest with none), and the "-1" of the unique prefix is escaped in the manifest header.
TEST_P(SwiftPeer, Streams) {
  fs::FsPtr f = remote();
  fs::FsPtr nochunk = remote("", {{"no_chunk", "true"}});
  const std::string data = pattern(kMiB + kMiB / 2, 3);
  auto one = put(nochunk, "one", data, Time::Unix(1600000000), true);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ((*one)->Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ((*one)->Hash(Context(), hash::MD5).value(), md5Hex(data));
  EXPECT_FALSE(head("one").headers.IsLargeObjectDLO());

  auto seg = put(f, "seg", data, Time::Unix(1600000000), true);
  ASSERT_TRUE(seg.ok()) << seg.error().Message();
  sw::ObjectResult h = head("seg");
  EXPECT_NE(h.headers.Get("X-Object-Manifest").find("/%2D1"), std::string::npos) << h.headers.Get("X-Object-Manifest");
  EXPECT_EQ(segments("seg").size(), 2u);
  EXPECT_EQ((*seg)->Size(), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(read(f, "seg").value() == data);

  auto empty = put(f, "empty", "", Time::Unix(1600000000), true);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(head("empty").headers.IsLargeObjectDLO());
  EXPECT_TRUE(segments("empty").empty());
  EXPECT_EQ(read(f, "empty").value(), "");
}

// Overwrites leave only the new generation; a single PUT leaves none; Remove takes them all.
TEST_P(SwiftPeer, OverwritesAndRemove) {
  fs::FsPtr f = remote();
  ASSERT_TRUE(put(f, "o", pattern(2 * kMiB + 10, 4)).ok());
  ASSERT_EQ(segments("o").size(), 3u);
  const std::string second = pattern(kMiB + 10, 5);
  ASSERT_FALSE(update(f, "o", second));
  std::vector<std::string> segs = segments("o");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].substr(0, segs[0].rfind('/')), segs[1].substr(0, segs[1].rfind('/')));
  EXPECT_TRUE(read(f, "o").value() == second);

  ASSERT_FALSE(update(f, "o", "small"));
  EXPECT_TRUE(segments("o").empty());
  EXPECT_EQ(read(f, "o").value(), "small");

  ASSERT_FALSE(update(f, "o", pattern(2 * kMiB, 6)));
  auto o = f->NewObject(Context(), "o");
  ASSERT_TRUE(o.ok());
  ASSERT_FALSE((*o)->Remove(Context()));
  EXPECT_EQ(head("o").err, sw::ErrObjectNotFound());
  EXPECT_TRUE(segments("o").empty());
}

// a and a/b both segmented: rewriting and removing a leaves a/b whole.
TEST_P(SwiftPeer, NestedSegmentedObjects) {
  fs::FsPtr f = remote();
  const std::string ab = pattern(2 * kMiB + 5, 7);
  ASSERT_TRUE(put(f, "a", pattern(2 * kMiB + 1, 8)).ok());
  ASSERT_TRUE(put(f, "a/b", ab).ok());
  ASSERT_FALSE(update(f, "a", pattern(kMiB + 1, 9)));
  auto a = f->NewObject(Context(), "a");
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE((*a)->Remove(Context()));
  auto got = read(f, "a/b");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == ab);
  EXPECT_EQ(segments("a/b").size(), 3u);
}

// A source that is shorter or longer than declared fails the upload, leaves none of its
// segments and no manifest, and the old object stays.
TEST_P(SwiftPeer, SourceOfTheWrongSize) {
  fs::FsPtr f = remote();
  struct Case {
    const char* name;
    size_t actual;
    int64_t declared;
  } cases[] = {
      {"short segmented", 2 * kMiB + kMiB / 2, 3 * kMiB},
      {"short at a segment end", 2 * kMiB, 3 * kMiB},
      {"long segmented", 3 * kMiB, 2 * kMiB},
      {"short single", 50, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put(f, "w", "old content").ok());
    EXPECT_TRUE(update(f, "w", pattern(c.actual, 10), Time::Unix(1500000000), c.declared));
    EXPECT_EQ(read(f, "w").value(), "old content");
    EXPECT_TRUE(segments("w").empty());
  }
}

// A segment the store refuses fails the upload: the segments sent so far are deleted, no manifest
// is written and the old object stays.
TEST_P(SwiftPeer, RefusedSegmentKeepsTheOldObject) {
  const int port = plain() ? node_->PlainProxyPort : node_->ProxyPort;
  auto proxy = standin::StartFaultProxy(port, {{"segput", "PUT", "/v1/{account}/" + container_ + "_segments/*"}});
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  fs::FsPtr f = remote("", {{"auth", (*proxy)->URL() + "/auth/v1.0"}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(put(f, "w", "old content").ok());
  // Every try of the second segment fails, however often it is repeated.
  (*proxy)->AddFault("segput", (*proxy)->Count("segput") + 2, standin::Fault::Status(500, "disk full"), 1000);
  EXPECT_TRUE(update(f, "w", pattern(3 * kMiB, 10), Time::Unix(1500000000), 3 * kMiB));
  EXPECT_EQ(read(f, "w").value(), "old content");
  EXPECT_TRUE(segments("w").empty());
}

// A store that keeps other bytes than were sent: the object does not stay under the name.
TEST_P(SwiftPeer, CorruptedSinglePutIsRemoved) {
  auto proxy = standin::Standin::Start({.plain_http = true});
  ASSERT_TRUE(proxy.ok());
  const int port = plain() ? node_->PlainProxyPort : node_->ProxyPort;
  standin::HandlerFn forward = standin::ForwardTo("http://127.0.0.1:" + std::to_string(port));
  (*proxy)->AddRoute("put", "PUT", "/v1/{account}/{container}/*").Handle([forward](standin::Call& call) {
    forward(call);
    if (call.reply.status / 100 == 2) call.reply.header.Set("Etag", "00000000000000000000000000000000");
  });
  (*proxy)->AddRoute("forward", "*", "*").Handle(forward);
  fs::FsPtr f = remote("", {{"auth", (*proxy)->URL() + (plain() ? "/auth/v1.0" : "/auth/v1.0")}});
  ASSERT_TRUE(f);
  auto r = put(f, "bad", "some bytes");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), sw::ErrObjectCorrupted());
  EXPECT_EQ(head("bad").err, sw::ErrObjectNotFound());
}

// 429 with Retry-After 1 is slept off and retried; 61 ends the call as a retry-after error.
TEST_P(SwiftPeer, RetryAfter) {
  const int port = plain() ? node_->PlainProxyPort : node_->ProxyPort;
  auto proxy = standin::StartFaultProxy(port, {{"head", "HEAD", "/v1/{account}/{container}/*"}});
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  fs::FsPtr f = remote("", {{"auth", (*proxy)->URL() + "/auth/v1.0"}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(put(f, "x", "data").ok());
  const int before = (*proxy)->Count("head");
  (*proxy)->AddFault("head", before + 1, standin::Fault::TooManyRequests(1));
  auto o = f->NewObject(Context(), "x");
  EXPECT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*proxy)->Count("head"), before + 2);

  (*proxy)->AddFault("head", before + 3, standin::Fault::TooManyRequests(61));
  auto late = f->NewObject(Context(), "x");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(fserrors::IsRetryAfterError(late.error())) << late.error().Message();
  EXPECT_EQ((*proxy)->Count("head"), before + 3);
}

// A zero-length object is read with a HEAD while listing; one removed meanwhile is left out
// rather than failing the listing.
TEST_P(SwiftPeer, ObjectGoneWhileListing) {
  const int port = plain() ? node_->PlainProxyPort : node_->ProxyPort;
  auto proxy = standin::StartFaultProxy(port, {{"head", "HEAD", "/v1/{account}/{container}/*"}});
  ASSERT_TRUE(proxy.ok());
  fs::FsPtr f = remote("", {{"auth", (*proxy)->URL() + "/auth/v1.0"}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(put(f, "empty", "").ok());
  ASSERT_TRUE(put(f, "full", "x").ok());
  (*proxy)->AddFault("head", (*proxy)->Count("head") + 1, standin::Fault::Status(404));
  auto entries = f->List(Context(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->Remote(), "full");
}

// With storage_url and auth_token no authentication request is made; with only storage_url the
// configured URL wins over the one authentication returns.
TEST_P(SwiftPeer, ConfiguredStorageURLAndToken) {
  const int port = plain() ? node_->PlainProxyPort : node_->ProxyPort;
  auto proxy = standin::StartFaultProxy(port, {{"auth", "GET", "/auth/v1.0"}});
  ASSERT_TRUE(proxy.ok());
  const std::string storage = (*proxy)->URL() + "/v1/" + node_->Account;
  fs::FsPtr f = remote("", {{"auth", (*proxy)->URL() + "/auth/v1.0"},
                            {"storage_url", storage},
                            {"auth_token", c_->GetAuthToken()}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(put(f, "x", "data").ok());
  EXPECT_EQ(read(f, "x").value(), "data");
  EXPECT_EQ((*proxy)->Count("auth"), 0);

  const int forwarded = (*proxy)->Count("forward");
  fs::FsPtr g = remote("", {{"storage_url", storage}});  // authenticates with the store itself
  ASSERT_TRUE(g);
  EXPECT_EQ(read(g, "x").value(), "data");
  EXPECT_GT((*proxy)->Count("forward"), forwarded);
  // A refused token is renewed by authenticating again; the configured URL still wins.
  const int before = (*proxy)->Count("forward");
  (*proxy)->AddFault("forward", before + 1, standin::Fault::Status(401, "Unauthorized"));
  auto o = g->NewObject(Context(), "x");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*proxy)->Count("forward"), before + 2);
}

// env_auth takes the credentials from the OpenStack environment variables.
TEST_P(SwiftPeer, EnvAuth) {
  struct Env {
    Env(const char* k, const std::string& v) : k_(k) { ::setenv(k, v.c_str(), 1); }
    ~Env() { ::unsetenv(k_); }
    const char* k_;
  } a("ST_AUTH", authURL()), u("ST_USER", node_->User), k("ST_KEY", node_->Key);
  fs::NewFsResult r = NewFs(Context(), "sw", container_,
                            std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"env_auth", "true"}}));
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(put(r.fs, "x", "data").ok());
  EXPECT_EQ(read(remote(), "x").value(), "data");
}

// Roots and the errors of listings, purge and paths.
TEST_P(SwiftPeer, RootsAndErrors) {
  fs::FsPtr f = remote();
  ASSERT_TRUE(put(f, "dir/file.txt", "x").ok());
  fs::NewFsResult file =
      NewFs(Context(), "sw", container_ + "/dir/file.txt", std::make_shared<configmap::Simple>(settings()));
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_TRUE(file.fs);
  EXPECT_EQ(file.fs->Root(), container_ + "/dir");
  EXPECT_EQ(file.fs->String(), "Swift container " + container_ + " path dir");

  fs::NewFsResult account = NewFs(Context(), "sw", "", std::make_shared<configmap::Simple>(settings()));
  ASSERT_FALSE(account.err);
  EXPECT_EQ(account.fs->String(), "Swift root");
  EXPECT_EQ(account.fs->List(Context(), "/x").error(), fs::ErrorListBucketRequired());
  EXPECT_EQ(account.fs->List(Context(), container_ + "-missing").error(), fs::ErrorDirNotFound());
  auto entries = account.fs->List(Context(), container_);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->Remote(), container_ + "/dir");
  EXPECT_EQ(dynamic_cast<fs::Purger*>(account.fs.get())->Purge(Context()), fs::ErrorCantPurge());
  auto root_put = put(account.fs, "nocontainer", "x");
  ASSERT_FALSE(root_put.ok());
  EXPECT_TRUE(fserrors::IsFatalError(root_put.error()));
  EXPECT_EQ(root_put.error().Message(), "can't upload files to the root");
  EXPECT_EQ(account.fs->List(Context(), "nocontainer").error(), fs::ErrorDirNotFound());
  EXPECT_TRUE(errors::Is(account.fs->NewObject(Context(), container_).error(), fs::ErrorNotAFile()));
  EXPECT_FALSE(f->Rmdir(Context(), "dir"));  // a directory inside a container: nothing to do
}

// What we store reads back with the store's own command-line client: content (MD5 checked by
// the client for single objects) and the modification time.
TEST_P(SwiftPeer, CommandLineClientReadsOurFiles) {
  fs::FsPtr f = remote();
  const Time t = Time::Unix(1400000000, 500000000);
  const std::string small = "hello world\n", big = pattern(2 * kMiB + 3, 11);
  ASSERT_TRUE(put(f, "small.txt", small, t).ok());
  ASSERT_TRUE(put(f, "big.bin", big, t).ok());
  peer::TempDir dir("swiftcli");
  for (const auto& [name, content] : {std::pair{std::string("small.txt"), small}, std::pair{std::string("big.bin"), big}}) {
    const std::string out = dir.path() + "/" + name;
    std::vector<std::string> args = {"download", container_, name, "-o", out};
    auto r = plain() ? node_->PlainSwiftCLI(args) : node_->SwiftCLI(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(md5Hex(got), md5Hex(content)) << name;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000) << name;
  }
}

// A few hundred files synced from the disk, checked by hash and by download, and back.
TEST_P(SwiftPeer, SyncThenCheck) {
  synctest::Tree tree;
  for (int i = 0; i < 300; i++) {
    tree.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), pattern(static_cast<size_t>(i * 37), i)});
  }
  tree.push_back({"big", pattern(static_cast<size_t>(kMiB + 7), 99)});
  synctest::SyncThereAndBack({.name = "swiftsync",
                              .remote = [&] { return remote(); },
                              .tree = tree,
                              .check = [](const fs::FsPtr& remote, const fs::FsPtr& local) {
                                EXPECT_FALSE(operations::CheckDownload(Context(), remote, local, false));
                              }});
}

// About counts the account's bytes and objects once the container updater has run.
TEST_P(SwiftPeer, About) {
  if (plain()) GTEST_SKIP() << "account figures are the same on both proxies";
  auto account = node_->LeaseAccount();
  if (!account.ok()) GTEST_SKIP() << account.error().Message();
  fs::FsPtr f = remote(container_, {{"user", account->User}, {"key", account->Key}});
  ASSERT_TRUE(f);
  ASSERT_TRUE(put(f, "a", "12345").ok());
  ASSERT_TRUE(put(f, "b", "123").ok());
  ASSERT_FALSE(node_->RunContainerUpdater());
  auto u = dynamic_cast<fs::Abouter*>(f.get())->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Used, 8);
  EXPECT_EQ(u->Objects, 2);
  EXPECT_FALSE(u->Total);
}

class SwiftConformanceBase : public conformance::FsConformanceTest {
 protected:
  virtual bool plain() const = 0;
  Result<fs::FsPtr> NewEmptyRemote() override {
    auto n = peer::SharedSwiftNode();
    if (!n.ok()) return n.error();
    node_ = *n;
    const std::string auth = plain() ? node_->PlainProxyAuthURL : node_->AuthURL;
    if (auth.empty()) return errors::New("no second proxy");
    container_ = peer::UniqueName("swc");
    c_ = connect(*node_, auth);
    fs::NewFsResult r = NewFs(Context(), "sw", container_,
                              std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                  {"user", node_->User}, {"key", node_->Key}, {"auth", auth}, {"chunk_size", "1M"}}));
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .copy = true, .list_r = true, .put_stream = true, .about = true,
            .can_have_empty_directories = false, .directories_are_prefixes = true};
  }
  void TearDown() override {
    if (c_) removeContainer(*c_, container_);
  }
  std::shared_ptr<peer::SwiftNode> node_;
  std::shared_ptr<sw::Connection> c_;
  std::string container_;
};

class SwiftConformance : public SwiftConformanceBase {
  bool plain() const override { return false; }
};
ZORVEX_FS_CONFORMANCE_TESTS(SwiftConformance);

class SwiftPlainProxyConformance : public SwiftConformanceBase {
  bool plain() const override { return true; }
};
ZORVEX_FS_CONFORMANCE_TESTS(SwiftPlainProxyConformance);

}  // namespace
}  // namespace zorvex::backend::swift
