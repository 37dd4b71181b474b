// The large-object writers against a real one-node store.
#include "backend/swift/api/largeobjects.h"

#include <gtest/gtest.h>

#include "fs/fstest/peer/swift.h"
#include "fs/fstest/standin/forward.h"

namespace zorvex::backend::swift::api {
namespace {

namespace peer = ::zorvex::fstest::peer;

constexpr int64_t kMiB = 1 << 20;

// Gives n bytes that depend only on n and seed, taking the low byte of each xorshift state.
// Different seeds give different streams, so a segment put back at the wrong place shows up as a
// mismatch. The start state must not be zero, since xorshift never leaves it.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// The span borrows from s. A temporary string is fine inside a single Write call, but a span kept
// in a variable would dangle.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Each test works in its own container on the shared node, with segments landing in that name plus
// "_segments". The helpers get and segments read back through c_, whichever connection wrote the
// object.
class LargeObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = peer::SharedSwiftNode();
    // Skipping returns before c_ is set. TearDown still runs after a skip, hence its null check.
    if (!n.ok()) GTEST_SKIP() << n.error().Message();
    node_ = *n;
    c_ = connect(node_->AuthURL);
    ASSERT_TRUE(c_);
    container_ = peer::UniqueName("lo");
    ASSERT_FALSE(c_->ContainerCreate(ctx_, container_));
  }
  void TearDown() override {
    if (!c_) return;
    // Objects go before their container because Swift refuses to delete a container that isn't
    // empty. Errors are ignored: a test that wrote no segments may have no segment container.
    for (const std::string& name : {container_ + "_segments", container_}) {
      for (const std::string& o : c_->ObjectNamesAll(ctx_, name).items) c_->ObjectDelete(ctx_, name, o).Ignore();
      c_->ContainerDelete(ctx_, name).Ignore();
    }
  }
  // The URL is a parameter so that tests can reach the node through another proxy with the same
  // user and key. A failed login is recorded with ADD_FAILURE because ASSERT macros need a void
  // function; callers must check for null.
  std::shared_ptr<Connection> connect(const std::string& auth_url) {
    ConnectionOptions o;
    o.UserName = node_->User;
    o.ApiKey = node_->Key;
    o.AuthUrl = auth_url;
    auto c = std::make_shared<Connection>(std::move(o));
    if (zorvex::Error err = c->Authenticate(ctx_)) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
    return c;
  }
  // Reads the object back by its own name, so for a large object the server joins the segments and
  // a lost or misplaced one changes the result. Callers compare inside EXPECT_TRUE, which keeps
  // megabytes of data out of a failure message.
  std::string get(const std::string& name) {
    BytesResult r = c_->ObjectGetBytes(ctx_, container_, name);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.bytes;
  }
  std::vector<Object> segments(const std::string& name) {
    SegmentsResult s = LargeObjectGetSegments(ctx_, *c_, container_, name);
    EXPECT_FALSE(s.err) << s.err.Message();
    return s.segments;
  }

  // Writers hold on to the context and the connection, so both live in the fixture and outlast the
  // writers local to a test body.
  Context ctx_;
  std::shared_ptr<peer::SwiftNode> node_;
  std::shared_ptr<Connection> c_;
  std::string container_;
};

// 25 MiB in 10 MiB segments, then a 1 KiB rewrite inside segment 2 (only that segment is
// stored again, with its old head and tail), then writes at the end with and without
// MinChunkSize; the same for a static manifest.
TEST_F(LargeObjects, WriteRewriteAndExtend) {
  for (bool slo : {false, true}) {
    SCOPED_TRACE(slo ? "static" : "dynamic");
    const std::string name = slo ? "static.bin" : "dynamic.bin";
    std::string want = pattern(25 * kMiB, 1);
    LargeObjectOpts o{.Container = container_, .ObjectName = name, .ChunkSize = 10 * kMiB};
    auto w = slo ? StaticLargeObjectCreate(ctx_, *c_, o) : DynamicLargeObjectCreate(ctx_, *c_, o);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // One Write larger than the 10 MiB buffer, cut at segment boundaries: 10 + 10 + 5 MiB.
    ASSERT_EQ((*w)->Write(bytes(want)).n, want.size());
    // Flush stores the manifest but leaves the writer open, so the segments can be listed now and
    // the same writer used again below.
    ASSERT_FALSE((*w)->Flush());
    std::vector<Object> segs = segments(name);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].Bytes, 10 * kMiB);
    EXPECT_EQ(segs[1].Bytes, 10 * kMiB);
    EXPECT_EQ(segs[2].Bytes, 5 * kMiB);
    EXPECT_TRUE(segs[2].Name.ends_with("/0000000000000003")) << segs[2].Name;

    const std::string kib = pattern(1024, 2);
    // Segment 2 covers 10 to 20 MiB, so offset 15 MiB is 5 MiB into it. Its new content is 5 MiB
    // of old head, the 1 KiB, and the rest of the old tail.
    ASSERT_EQ((*w)->Seek(15 * kMiB, 0).value(), 15 * kMiB);
    ASSERT_EQ((*w)->Write(bytes(kib)).n, kib.size());
    ASSERT_FALSE((*w)->Flush());
    want.replace(15 * kMiB, kib.size(), kib);
    std::vector<Object> after = segments(name);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].Hash, segs[0].Hash);
    EXPECT_NE(after[1].Hash, segs[1].Hash);
    EXPECT_EQ(after[1].Bytes, 10 * kMiB);
    EXPECT_EQ(after[2].Hash, segs[2].Hash);
    EXPECT_TRUE(get(name) == want);

    // A negative seek fails and leaves the position alone.
    EXPECT_EQ((*w)->Seek(-1, 0).error().Message(), "negative offset");
    EXPECT_EQ((*w)->Seek(0, 7).error().Message(), "invalid value for whence");
    // Seeking to the end returns the total length, still 25 MiB because the rewrite replaced bytes
    // without adding any.
    ASSERT_EQ((*w)->Seek(0, 2).value(), 25 * kMiB);
    const std::string tail = pattern(kMiB, 3);
    ASSERT_EQ((*w)->Write(bytes(tail)).n, tail.size());
    ASSERT_FALSE((*w)->Close());
    want += tail;
    EXPECT_EQ(segments(name).size(), 4u);  // MinChunkSize 0: a fourth segment
    EXPECT_TRUE(get(name) == want);
  }

  // With MinChunkSize 10 MiB the short last segment is filled first (its 5 MiB kept by a ranged
  // read); opened again without truncation the writer takes the segments over.
  const std::string name = "fill.bin";
  std::string want = pattern(25 * kMiB, 4);
  auto w = DynamicLargeObjectCreate(ctx_, *c_, {.Container = container_, .ObjectName = name, .ChunkSize = 10 * kMiB});
  ASSERT_TRUE(w.ok());
  ASSERT_EQ((*w)->Write(bytes(want)).n, want.size());
  ASSERT_FALSE((*w)->Close());
  // The CreateFile form uses Flags as given, whereas DynamicLargeObjectCreate would set the
  // truncate flag and drop the existing content.
  auto again = DynamicLargeObjectCreateFile(ctx_, *c_,
                                            {.Container = container_, .ObjectName = name, .Flags = kOpenAppend,
                                             .ChunkSize = 10 * kMiB, .MinChunkSize = 10 * kMiB});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Size(), 25 * kMiB);
  const std::string more = pattern(2 * kMiB, 5);
  // No Seek comes first: with kOpenAppend the write lands at the end.
  ASSERT_EQ((*again)->Write(bytes(more)).n, more.size());
  ASSERT_FALSE((*again)->Close());
  want += more;
  std::vector<Object> segs = segments(name);
  ASSERT_EQ(segs.size(), 3u);
  // 5 MiB kept plus 2 MiB new is 7 MiB, still under the 10 MiB minimum, so no fourth segment
  // starts.
  EXPECT_EQ(segs[2].Bytes, 7 * kMiB);
  EXPECT_TRUE(get(name) == want);
}

// ChunkSize 0 gives 10 MiB segments behind a 4096-byte buffer; MinChunkSize raises the size.
TEST_F(LargeObjects, SegmentSizes) {
  const std::string data = pattern(3 * 4096, 6);
  auto w = DynamicLargeObjectCreate(ctx_, *c_, {.Container = container_, .ObjectName = "small"});
  ASSERT_TRUE(w.ok());
  // Each piece is exactly as large as the buffer, so the 12288 bytes end up as three segments of
  // 4096, far below the 10 MiB segment size.
  for (int i = 0; i < 3; i++) ASSERT_EQ((*w)->Write(bytes(data.substr(i * 4096, 4096))).n, 4096u);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(segments("small").size(), 3u);  // every piece the buffer passed on is a segment

  const std::string big = pattern(25 * kMiB, 7);
  auto v = DynamicLargeObjectCreate(
      ctx_, *c_, {.Container = container_, .ObjectName = "raised", .ChunkSize = 0, .MinChunkSize = 20 * kMiB});
  ASSERT_TRUE(v.ok());
  ASSERT_EQ((*v)->Write(bytes(big)).n, big.size());
  ASSERT_FALSE((*v)->Close());
  std::vector<Object> segs = segments("raised");
  // The default 10 MiB is raised to 20 MiB, so 25 MiB splits into 20 + 5.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].Bytes, 20 * kMiB);
  EXPECT_TRUE(get("raised") == big);
}

// An ordinary object opened without truncation becomes the first segment: none of its bytes
// go, also when a write lands inside it while it is the last and larger than the segment size.
TEST_F(LargeObjects, ExistingObjectIsKept) {
  const std::string old = pattern(3 * kMiB, 8), more = pattern(kMiB, 9);
  ASSERT_FALSE(c_->ObjectPutBytes(ctx_, container_, "plain", bytes(old), ""));
  std::string want = old;
  // Flags stays 0, so nothing is truncated and the 3 MiB object becomes segment 1, three times the
  // ChunkSize.
  auto w = DynamicLargeObjectCreateFile(ctx_, *c_, {.Container = container_, .ObjectName = "plain", .ChunkSize = kMiB});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // With uniform 1 MiB segments this offset would open segment 2, but here it is still inside the
  // oversized segment 1. Locating it must use the recorded sizes.
  ASSERT_EQ((*w)->Seek(kMiB, 0).value(), kMiB);
  ASSERT_EQ((*w)->Write(bytes(std::string("XYZ"))).n, 3u);
  ASSERT_FALSE((*w)->Close());
  want.replace(kMiB, 3, "XYZ");
  EXPECT_TRUE(get("plain") == want);

  auto again = DynamicLargeObjectCreateFile(
      ctx_, *c_, {.Container = container_, .ObjectName = "plain", .Flags = kOpenAppend, .ChunkSize = kMiB});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Still 3 MiB: the three-byte write in the middle did not cut off what followed it.
  EXPECT_EQ((*again)->Size(), 3 * kMiB);
  ASSERT_EQ((*again)->Write(bytes(more)).n, more.size());
  ASSERT_FALSE((*again)->Close());
  want += more;
  EXPECT_TRUE(get("plain") == want);
}

// Deletes and moves, with bulk delete (the full proxy) and without (the second proxy).
TEST_F(LargeObjects, DeleteAndMove) {
  const std::string data = pattern(3 * kMiB, 10);
  // An ASSERT that fails in here leaves only the lambda, and the test body carries on.
  auto write = [&](Connection& c, const std::string& name, bool slo) {
    LargeObjectOpts o{.Container = container_, .ObjectName = name, .ChunkSize = kMiB};
    auto w = slo ? StaticLargeObjectCreate(ctx_, c, o) : DynamicLargeObjectCreate(ctx_, c, o);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_EQ((*w)->Write(bytes(data)).n, data.size());
    ASSERT_FALSE((*w)->Close());
  };
  write(*c_, "d", false);
  // Only the manifest changes name. Deleting "d" must leave the segments alone, which the read of
  // "d2" proves.
  ASSERT_FALSE(DynamicLargeObjectMove(ctx_, *c_, container_, "d", container_, "d2"));
  EXPECT_TRUE(get("d2") == data);
  EXPECT_EQ(c_->Object(ctx_, container_, "d").err, ErrObjectNotFound());

  write(*c_, "s", true);
  ASSERT_FALSE(StaticLargeObjectMove(ctx_, *c_, container_, "s", container_, "s2"));
  EXPECT_TRUE(get("s2") == data);
  ASSERT_FALSE(StaticLargeObjectDelete(ctx_, *c_, container_, "s2"));  // bulk delete
  ASSERT_FALSE(LargeObjectDelete(ctx_, *c_, container_, "d2"));
  // Both objects kept their segments in this container, so it is empty only if both deletes
  // removed segments as well as manifests.
  EXPECT_TRUE(c_->ObjectNamesAll(ctx_, container_ + "_segments").items.empty());
  // A missing object gives ErrObjectNotFound, distinct from the ErrNotLargeObject that an ordinary
  // one gives below.
  EXPECT_EQ(LargeObjectGetSegments(ctx_, *c_, container_, "d2").err, ErrObjectNotFound());

  // Without a second proxy the test ends here as passed, since the bulk half has already been
  // checked.
  if (node_->PlainProxyAuthURL.empty()) return;
  auto plain = connect(node_->PlainProxyAuthURL);
  ASSERT_TRUE(plain);
  write(*plain, "p", false);
  ASSERT_FALSE(LargeObjectDelete(ctx_, *plain, container_, "p"));  // one by one, manifest last
  EXPECT_TRUE(plain->ObjectNamesAll(ctx_, container_ + "_segments").items.empty());
  ASSERT_FALSE(c_->ObjectPutString(ctx_, container_, "ordinary", "x", ""));
  EXPECT_EQ(LargeObjectGetSegments(ctx_, *c_, container_, "ordinary").err, ErrNotLargeObject());
  // The same call accepts an ordinary object, which has no segments to remove.
  ASSERT_FALSE(LargeObjectDelete(ctx_, *plain, container_, "ordinary"));
}

// Without "slo" in the cluster's information a static writer is refused before any request to
// the container.
TEST_F(LargeObjects, StaticRefusedWithoutSLO) {
  if (node_->PlainProxyAuthURL.empty()) GTEST_SKIP() << "no second proxy";
  // The rule names "object" and "container" are the keys that Count is asked for below.
  auto proxy = standin::StartFaultProxy(node_->PlainProxyPort, {{"object", "*", "/v1/{account}/{container}/*"},
                                                                {"container", "*", "/v1/{account}/{container}"}});
  ASSERT_TRUE(proxy.ok());
  auto c = connect((*proxy)->URL() + "/auth/v1.0");
  ASSERT_TRUE(c);
  auto w = StaticLargeObjectCreate(ctx_, *c, {.Container = container_, .ObjectName = "s"});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), ErrSLONotSupported());
  EXPECT_EQ((*proxy)->Count("object"), 0);
  EXPECT_EQ((*proxy)->Count("container"), 0);
  // Delete is refused in the same way. It runs after the counts are read, so they cover only the
  // create call.
  EXPECT_EQ(StaticLargeObjectDelete(ctx_, *c, container_, "s"), ErrSLONotSupported());
}

TEST(LargeObjectNames, Layout) {
  EXPECT_EQ(internal::getSegment("p", 1), "p/0000000000000001");
  auto a = internal::swiftSegmentPath("name");
  auto b = internal::swiftSegmentPath("name");
  ASSERT_TRUE(a.ok() && b.ok());
  // 9 + 3 + 1 + 37 = 50 characters: the 40 hex digits of a SHA-1 split after the third, which puts
  // the second slash at index 12.
  EXPECT_EQ(a->size(), std::string("segments/").size() + 3 + 1 + 37);
  EXPECT_EQ(a->substr(0, 9), "segments/");
  EXPECT_EQ((*a)[12], '/');
  // Random bytes are hashed along with the name, so two uploads of one name get separate prefixes
  // and do not overwrite each other's segments.
  EXPECT_NE(*a, *b);
  // Only the first slash splits, because object names may contain slashes themselves.
  EXPECT_EQ(internal::parseFullPath("c/a/b"), (std::pair<std::string, std::string>{"c", "a/b"}));
  EXPECT_EQ(internal::parseFullPath("c"), (std::pair<std::string, std::string>{"c", ""}));
}

}  // namespace
}  // namespace zorvex::backend::swift::api
