/*
 * Checks block IDs, block plans and request signing as plain functions, then runs the backend
 * against one emulator process shared by the whole binary. AzureTest points the backend's
 * process-wide settings at that emulator, keeps a copy of the global config and picks a new
 * container name; its teardown puts the settings back. Tests that count, delay or fake requests
 * install a doer wrapper first and build their remote afterwards, because the wrapper reaches only
 * remotes made after it is set. The conformance suite at the end runs over the same emulator, with
 * sizes small enough that block uploads stay cheap.
 */
#include "backend/azureblob/azureblob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <openssl/evp.h>

#include "backend/azureblob/api/api.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/peer/peer.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/http/header.h"

namespace zorvex::backend::azureblob {
namespace {

using ::testing::HasSubstr;

// ---- pure pieces ----

TEST(AzureBlocks, IDsAndPlans) {
  // Little-endian order puts the low byte first: 1 is the bytes 01 00 00 and so on, which encode
  // as "AQAA…", while 256 is 00 01 00 and so on, giving "AAEA…".
  EXPECT_EQ(internal::BlockID(1), "AQAAAAAAAAA=");
  EXPECT_EQ(internal::BlockID(256), "AAEAAAAAAAA=");
  // The service wants all block IDs of one blob to have the same length; eight bytes always encode
  // to twelve characters, whatever the block number.
  for (uint64_t k : {1ull, 2ull, 49999ull}) EXPECT_EQ(internal::BlockID(k).size(), 12u);
  const int64_t M = 1 << 20;
  // The chunk grows only when the block count would pass 49999. For example 50000 * 4M would need
  // 50000 blocks of 4M, so the plan moves to 8M and 25000 parts, while 49999 * 4M still fits
  // unchanged. One byte over a whole chunk costs a part of its own, and an empty upload has no
  // parts.
  struct Case {
    int64_t size, chunk, want_chunk, want_parts;
  } cases[] = {
      {0, 4 * M, 4 * M, 0},
      {4 * M, 4 * M, 4 * M, 1},
      {4 * M + 1, 4 * M, 4 * M, 2},
      {49999 * 4 * M, 4 * M, 4 * M, 49999},
      {50000 * 4 * M, 4 * M, 8 * M, 25000},
      {49999 * 64 * M, 4 * M, 64 * M, 49999},
      {49999 * 100 * M, 100 * M, 100 * M, 49999},
  };
  for (const auto& c : cases) {
    auto p = internal::BlockPlan(c.size, c.chunk);
    ASSERT_TRUE(p.ok()) << c.size;
    EXPECT_EQ(p->first, c.want_chunk) << c.size;
    EXPECT_EQ(p->second, c.want_parts) << c.size;
  }
  // One byte more than 49999 blocks of 64M hold. Starting from 4M, the plan ends with an error
  // that names 64M as the last chunk size tried.
  auto big = internal::BlockPlan(49999 * 64 * M + 1, 4 * M);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "can't upload as it is too big 3.052T - takes more than 50000 chunks of 64M");
  // The same edge with the chunk already at its 100M maximum: a single extra byte would need block
  // 50000.
  EXPECT_FALSE(internal::BlockPlan(49999 * 100 * M + 1, 100 * M).ok());
}

TEST(AzureSigning, StringToSignAndRedaction) {
  httpclient::Request req;
  req.method = "PUT";
  // The URL has the emulator's form, with the account as the first path element instead of in the
  // host name.
  req.url = "http://127.0.0.1:10000/devstoreaccount1/c/a%20b?comp=block&blockid=AQAAAAAAAAA%3D";
  req.header.Set("x-ms-version", "2019-12-12");
  req.header.Set("x-ms-date", "Sun, 27 Dec 2026 10:00:00 GMT");
  req.header.Set("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==");
  req.body = std::make_unique<io::StringReader>("abc");
  req.content_length = 3;
  // The account shows up twice in the resource line: once as the signer's account and once from
  // the URL path. The path stays escaped (a%20b), but query values are decoded (%3D becomes =) and
  // sorted by name, so blockid precedes comp. The x-ms- headers are sorted too: the date comes
  // first although it was set second.
  EXPECT_EQ(api::StringToSign(req, "devstoreaccount1"),
            "PUT\n\n\n3\n1B2M2Y8AsgTpgAmY7PhCfg==\n\n\n\n\n\n\n\n"
            "x-ms-date:Sun, 27 Dec 2026 10:00:00 GMT\nx-ms-version:2019-12-12\n"
            "/devstoreaccount1/devstoreaccount1/c/a%20b\nblockid:AQAAAAAAAAA=\ncomp:block");
  // HMAC-SHA256 known answer (key "key", message "The quick brown fox jumps over the lazy dog").
  EXPECT_EQ(api::Sign("key", "The quick brown fox jumps over the lazy dog"),
            "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
  // The signature sits between two other parameters, so the check below shows that only its value
  // is masked and that the rest keeps its place.
  auto h = api::Handle::Parse("https://acct.blob.example/cont?sv=2019-12-12&sig=SECRET%2B&sp=r");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Redacted(), "https://acct.blob.example/cont?sv=2019-12-12&sig=XXXX&sp=r");
  EXPECT_EQ(h->ContainerName(false), "cont");
  // Child extends the path without the query in base, and escapes the space while leaving the
  // slash as a separator.
  EXPECT_EQ(h->Child("dir/a b").base, "https://acct.blob.example/cont/dir/a%20b");
}

// ---- against the storage emulator ----

using fstest::peer::FreePort;
using fstest::peer::PortOpen;

// ZORVEX_NPM_DIR wins when it is set; otherwise the path is built from HOME, or from /root when
// HOME is unset too.
std::string emulatorProgram() {
  const char* dir = std::getenv("ZORVEX_NPM_DIR");
  std::string base = dir ? dir : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.cache/zorvex-npm";
  return base + "/node_modules/.bin/azurite-blob";
}

// One emulator for the whole test binary, stopped by its pid at exit.
class Emulator : public ::testing::Environment {
 public:
  void SetUp() override {
    // Returning without a message leaves why_ empty, which is how why() tells a missing
    // installation from a failed start.
    if (!std::filesystem::exists(emulatorProgram())) return;
    dir_.emplace("azurite");
    // The port is chosen at run time, so url() is meaningful only after this point.
    port_ = FreePort();
    ready_ = server_.Start({emulatorProgram(), "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port_),
                            "--location", dir_->path(), "--disableTelemetry", "--silent"},
                           port_);
    if (!ready_) why_ = "the storage emulator did not start on port " + std::to_string(port_) + ": " + server_.LogText();
  }
  void TearDown() override {
    // The server has to stop before its data directory is removed, as it may still be writing
    // there.
    server_.Stop();
    dir_.reset();
  }
  bool ready() const { return ready_; }
  // Why the emulator is not there: not installed, or installed and failed to start (a failure).
  std::string why() const {
    return why_.empty() ? "the storage emulator is not installed: bash scripts/deps.sh --test" : why_;
  }
  bool installed() const { return std::filesystem::exists(emulatorProgram()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/devstoreaccount1"; }

 private:
  fstest::peer::Server server_;
  // Optional so that the directory is created in SetUp, and only when the emulator is installed,
  // not when this object is built during static initialisation.
  std::optional<fstest::peer::TempDir> dir_;
  int port_ = 0;
  bool ready_ = false;
  std::string why_;
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it; this pointer only borrows it.
Emulator* g_emulator = static_cast<Emulator*>(::testing::AddGlobalTestEnvironment(new Emulator));

const char* kEmulatorKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::atomic<int> g_container_seq{0};

// The process ID separates concurrent test runs and the counter separates calls within one, giving
// names like "c4711x1". Only lower-case letters and digits are used, which container names allow.
std::string newContainer() { return "c" + std::to_string(getpid()) + "x" + std::to_string(++g_container_seq); }

// Fixture for tests that need the live emulator. Creating a remote does not go through a container
// setup step here; tests usually get their container by putting a first blob.
class AzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An emulator that is installed but did not start is a failure, so a broken setup cannot pass
    // unnoticed as a skip. Only a missing installation skips the test.
    if (!g_emulator->ready() && g_emulator->installed()) FAIL() << g_emulator->why();
    if (!g_emulator->ready()) GTEST_SKIP() << g_emulator->why();
    SetEmulatorForTest({g_emulator->url(), "devstoreaccount1", kEmulatorKey});
    // The config is global to the process, so it is copied before the edit below and restored in
    // TearDown; otherwise the lower retry count would carry over into later tests.
    old_ = *fs::GetConfig();
    fs::EditConfig()->LowLevelRetries = 2;
    container_ = newContainer();
  }
  void TearDown() override {
    // The wrappers capture local variables of the test body by reference. Those are gone by now,
    // so the wrapper must be cleared before another remote is made.
    internal::SetDoerWrapperForTest(nullptr);
    // An empty url restores the default settings.
    SetEmulatorForTest({});
    fs::SetConfig(old_);
  }
  Options Opt() const {
    Options o;
    o.UseEmulator = true;
    return o;
  }
  // Expects construction to succeed. Tests of refused options or of roots naming a blob call
  // NewFsFromOptions directly so they can look at the error.
  fs::FsPtr Remote(const std::string& root, const Options& o) {
    fs::NewFsResult r = NewFsFromOptions(ctx_, "az", root, o);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  fs::FsPtr Remote(const std::string& root) { return Remote(root, Opt()); }
  // Uploads data and expects success, returning null on failure so that callers can assert on it.
  // A size of -2 means the real length of data; any other value is passed on as the size the
  // source claims to have.
  fs::ObjectPtr Put(const fs::FsPtr& f, const std::string& remote, const std::string& data, Time t = Time::Unix(1000),
                    int64_t size = -2) {
    io::StringReader in(data);
    auto src = object::NewStaticObjectInfo(remote, t, size == -2 ? static_cast<int64_t>(data.size()) : size, true,
                                           std::nullopt, nullptr);
    Result<fs::ObjectPtr> o = f->Put(ctx_, in, src, {});
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? *o : nullptr;
  }

  Context ctx_;
  fs::ConfigInfo old_;
  std::string container_;
};

TEST_F(AzureTest, OptionBoundaries) {
  // Each change is applied to fresh emulator options, so the cases do not affect each other.
  // Limits are tried at the last accepted value and one past it; one byte over 100M is still
  // printed as 100.000M, since the excess is lost in rounding.
  struct Case {
    std::function<void(Options&)> change;
    std::string message;  // empty: accepted
  } cases[] = {
      {[](Options& o) { o.UploadCutoff = 256LL << 20; }, ""},
      {[](Options& o) { o.UploadCutoff = (256LL << 20) + 1; }, "azure: upload cutoff: 256.000M must be less than or equal to 256M"},
      {[](Options& o) { o.ChunkSize = 100LL << 20; }, ""},
      {[](Options& o) { o.ChunkSize = (100LL << 20) + 1; }, "azure: chunk size: 100.000M is greater than 100M"},
      {[](Options& o) { o.ChunkSize = 0; }, "azure: chunk size: 0 is less than 1"},
      {[](Options& o) { o.ListChunkSize = 5000; }, ""},
      {[](Options& o) { o.ListChunkSize = 5001; }, "azure: blob list size can't be greater than 5000 - was 5001"},
      {[](Options& o) { o.AccessTier = "hot"; }, "Azure Blob: Supported access tiers are Hot, Cool and Archive"},
      {[](Options& o) { o.AccessTier = "Hot"; }, ""},
      {[](Options& o) { o.UseEmulator = false; o.Account = "a"; }, "Need account+key or connectionString or sasURL"},
      {[](Options& o) { o.UseEmulator = false; o.Account = "a"; o.Key = "not base64!"; },
       "Failed to parse credentials: illegal base64 data at input byte 8"},
      {[](Options& o) { o.UseEmulator = false; o.SASURL = "nota url"; }, "failed to parse SAS URL: parse \"nota url\": not an absolute http or https URL"},
      // The emulator wins over everything else.
      {[](Options& o) { o.Account = "a"; o.Key = "!"; o.SASURL = "x"; }, ""},
  };
  for (const auto& c : cases) {
    Options o = Opt();
    c.change(o);
    fs::NewFsResult r = NewFsFromOptions(ctx_, "az", "", o);
    if (c.message.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message(), c.message);
    }
  }
}

TEST_F(AzureTest, ListingPagesMarkersAndRootsNamingABlob) {
  Options o = Opt();
  // Pages of two entries force the listings below to follow continuation markers: the container
  // holds more blobs than one page can carry.
  o.ListChunkSize = 2;
  auto f = Remote(container_, o);
  for (const char* n : {"a.txt", "b.txt", "c.txt", "dir/d.txt", "dir/sub/e.txt"}) ASSERT_TRUE(Put(f, n, n));
  // A zero-length marker blob: never an object, and its directory only through the prefix.
  // A zero-length blob with "hdi_isfolder" "true" is a folder marker: never an object.
  {
    std::string key(64, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(kEmulatorKey), 88);
    key.resize(static_cast<size_t>(n) - 2);
    // The marker is written with the bare API client because the Put helper has no way to pass
    // blob metadata.
    api::Client c(fshttp::NewClient(*fs::GetConfig()), api::Credential::SharedKey("devstoreaccount1", key));
    auto h = api::Handle::Parse(g_emulator->url());
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(c.PutBlob(ctx_, h->Child(container_).Child("marked"), nullptr, 0, {}, {{"hdi_isfolder", "true"}}));
    ASSERT_TRUE(Put(f, "marked/in.txt", "x"));
  }
  auto l = f->List(ctx_, "");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Names below a slash collapse into one directory entry, so dir/d.txt and dir/sub/e.txt together
  // give a single "d dir". The marker "marked" adds no object; its directory appears because of
  // marked/in.txt.
  EXPECT_EQ(conformance::EntryNames(*l),
            (std::vector<std::string>{"d dir", "d marked", "o a.txt", "o b.txt", "o c.txt"}));
  auto marked = f->List(ctx_, "marked");
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(conformance::EntryNames(*marked), std::vector<std::string>{"o marked/in.txt"});
  // A root naming the marker is a directory, not a file.
  fs::NewFsResult mroot = NewFsFromOptions(ctx_, "az", container_ + "/marked", Opt());
  EXPECT_FALSE(mroot.err);
  EXPECT_EQ(mroot.fs->Root(), container_ + "/marked");
  fs::NewFsResult file = NewFsFromOptions(ctx_, "az", container_ + "/dir/d.txt", Opt());
  // The error comes together with a usable Fs, rooted at the directory holding the blob.
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  EXPECT_EQ(file.fs->Root(), container_ + "/dir");
  fs::NewFsResult dir = NewFsFromOptions(ctx_, "az", container_ + "/dir/sub", Opt());
  EXPECT_FALSE(dir.err);
  EXPECT_EQ(dir.fs->Root(), container_ + "/dir/sub");
  // The root lists the container.
  auto root = Remote("");
  auto rl = root->List(ctx_, "");
  ASSERT_TRUE(rl.ok());
  // Contains rather than equality, because containers of other tests live in the same emulator.
  EXPECT_THAT(conformance::EntryNames(*rl), ::testing::Contains("d " + container_));
  EXPECT_EQ(root->List(ctx_, "nosuchcontainer").error(), fs::ErrorDirNotFound());
}

TEST_F(AzureTest, UploadsAroundTheChunkSizeAndBlocksOutOfOrder) {
  Options o = Opt();
  o.ChunkSize = 1 << 20;
  // With the cutoff at three chunks, the sizes below reach both upload paths: chunk + 1 stays
  // under it and is streamed, while 4 * chunk + 5 goes above it.
  o.UploadCutoff = 3 << 20;
  // Count the requests by kind, and hold the first block back so later ones finish first.
  std::atomic<int> put_blob{0}, put_block{0}, commits{0};
  internal::SetDoerWrapperForTest([&](std::shared_ptr<const fshttp::Doer> inner) {
    // The wrapped client is captured by value so that it lives as long as the wrapper; the
    // counters are captured by reference and are declared before the remote that uses them.
    return std::make_shared<fshttp::DoerFunc>([&, inner](const Context& ctx, httpclient::Request req) {
      // The trailing & keeps this from matching "comp=blocklist", which is the commit and is
      // counted separately.
      if (req.method == "PUT" && req.url.find("comp=block&") != std::string::npos) {
        // This is the ID of block 1. Its final = is left out of the search because it is escaped
        // in a URL.
        if (req.url.find("blockid=AQAAAAAAAAA") != std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ++put_block;
      } else if (req.method == "PUT" && req.url.find("comp=blocklist") != std::string::npos) {
        ++commits;
      } else if (req.method == "PUT" && req.header.Get("x-ms-blob-type") == "BlockBlob") {
        ++put_blob;
      }
      return inner->Do(ctx, std::move(req));
    });
  });
  auto f = Remote(container_, o);
  const int64_t chunk = 1 << 20;
  struct Case {
    int64_t size;
    int blobs, blocks, commits;
  } cases[] = {
      {chunk - 1, 1, 0, 0},
      {chunk, 0, 1, 1},  // exactly one buffer goes through the block upload
      {chunk + 1, 0, 2, 1},  // streamed in blocks of the chunk size
      {4 * chunk + 5, 0, 5, 1},  // above the cutoff: blocks in parallel
  };
  for (const auto& c : cases) {
    // Reset for each size, as the counters are shared by every upload through this remote.
    put_blob = put_block = commits = 0;
    std::string data(static_cast<size_t>(c.size), 'x');
    // A changing letter every 4096 bytes makes swapped blocks visible. A chunk spans 256 such
    // steps, and 256 % 26 is 22, so the first block starts with 'a', the second with 'w' and the
    // third with 's'.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
    fs::ObjectPtr obj = Put(f, "s" + std::to_string(c.size), data);
    ASSERT_TRUE(obj);
    EXPECT_EQ(put_blob.load(), c.blobs) << c.size;
    EXPECT_EQ(put_block.load(), c.blocks) << c.size;
    EXPECT_EQ(commits.load(), c.commits) << c.size;
    // Reading the content back proves that the commit listed the blocks in order, even though the
    // delayed first block may arrive last.
    EXPECT_EQ(conformance::ReadObject(ctx_, obj), data) << c.size;
    EXPECT_EQ(obj->Size(), c.size);
  }
}

TEST_F(AzureTest, AFailedBlockCommitsNothingAndTheOldBlobStays) {
  Options o = Opt();
  o.ChunkSize = 1 << 20;
  // With cutoff and chunk both at 1M, the 3M upload below needs three blocks, while the short
  // first upload goes out in one request and leaves the block counter at zero.
  o.UploadCutoff = 1 << 20;
  std::atomic<int> blocks{0};
  internal::SetDoerWrapperForTest([&](std::shared_ptr<const fshttp::Doer> inner) {
    return std::make_shared<fshttp::DoerFunc>([&, inner](const Context& ctx, httpclient::Request req) -> Result<httpclient::Response> {
      // The counter sits last in the condition, so it moves only for block uploads. Exactly one
      // request, the second block, fails, and it never reaches the emulator.
      if (req.method == "PUT" && req.url.find("comp=block&") != std::string::npos && ++blocks == 2) {
        return errors::New("connection reset by peer");
      }
      return inner->Do(ctx, std::move(req));
    });
  });
  auto f = Remote(container_, o);
  ASSERT_TRUE(Put(f, "big", "old content"));
  std::string data(3 << 20, 'n');
  // Calls the backend's Put directly, because the helper would report the expected failure as a
  // test error.
  io::StringReader in(data);
  auto src = object::NewStaticObjectInfo("big", Time::Unix(5), static_cast<int64_t>(data.size()), true, std::nullopt, nullptr);
  Result<fs::ObjectPtr> r = f->Put(ctx_, in, src, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("multipart upload failed to upload part"));
  // Blocks that were sent but not committed are not part of the blob, so a fresh lookup must still
  // find the earlier content.
  auto old = f->NewObject(ctx_, "big");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(conformance::ReadObject(ctx_, *old), "old content");
}

TEST_F(AzureTest, MetadataTimesTypesAndTiers) {
  auto f = Remote(container_);
  // Nanoseconds and a two-hour zone offset together: the stored text has to keep all nine digits
  // and the same instant, which the comparison with the time without an offset checks.
  fs::ObjectPtr a = Put(f, "a.html", "<p>", Time::Unix(1500, 123456789).In(7200));
  ASSERT_TRUE(a);
  auto again = f->NewObject(ctx_, "a.html");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ModTime(ctx_), Time::Unix(1500, 123456789));
  EXPECT_EQ(fs::MimeType(ctx_, **again), "text/html; charset=utf-8");
  EXPECT_EQ(*(*again)->Hash(ctx_, hash::MD5), "4da1a46ec20cf93ee5c846a51e04f0ed");
  // An update keeps the stored content type.
  auto* mt = dynamic_cast<fs::SetTierer*>(again->get());
  ASSERT_NE(mt, nullptr);
  // Tier names are matched with their exact case, so "cool" is refused although "Cool" is a tier.
  EXPECT_EQ(mt->SetTier("cool").Message(), "Tier cool not supported by Azure Blob Storage");
  ASSERT_FALSE(mt->SetTier("Archive"));
  auto archived = f->NewObject(ctx_, "a.html");
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(dynamic_cast<fs::GetTierer*>(archived->get())->GetTier(), "Archive");
  EXPECT_EQ((*archived)->Open(ctx_, {}).error().Message(), "Blob in archive tier, you need to set tier to hot or cool first");
  // Brought back to Hot before the modification time is changed and read again through a new
  // lookup.
  ASSERT_FALSE(dynamic_cast<fs::SetTierer*>(archived->get())->SetTier("Hot"));
  ASSERT_FALSE((*archived)->SetModTime(ctx_, Time::Unix(42)));
  EXPECT_EQ((*f->NewObject(ctx_, "a.html"))->ModTime(ctx_), Time::Unix(42));
}

TEST_F(AzureTest, CopiesPollWhilePendingAndFailedCopiesFail) {
  auto f = Remote(container_);
  ASSERT_TRUE(Put(f, "src", "data"));
  auto src = f->NewObject(ctx_, "src");
  ASSERT_TRUE(src.ok());
  // The service says pending twice, then the outcome.
  std::atomic<int> heads{0};
  std::string outcome = "success";
  internal::SetDoerWrapperForTest([&](std::shared_ptr<const fshttp::Doer> inner) {
    return std::make_shared<fshttp::DoerFunc>([&, inner](const Context& ctx, httpclient::Request req) -> Result<httpclient::Response> {
      // Both flags are worked out before the request is moved into the inner client; afterwards
      // req can no longer be inspected.
      const bool copy = req.method == "PUT" && !req.header.Get("x-ms-copy-source").empty();
      const bool dst_head = req.method == "HEAD" && req.url.find("/dst") != std::string::npos;
      Result<httpclient::Response> r = inner->Do(ctx, std::move(req));
      if (!r.ok()) return r;
      if (copy) r->header.Set("x-ms-copy-status", "pending");
      // The counter advances only for HEAD requests on the destination: calls 0 and 1 answer
      // pending, and call 2 onwards gives the chosen outcome. The copy itself is really carried
      // out by the emulator; only the status headers are rewritten.
      if (dst_head && heads++ < 2) r->header.Set("x-ms-copy-status", "pending");
      else if (dst_head) {
        r->header.Set("x-ms-copy-status", outcome);
        r->header.Set("x-ms-copy-status-description", "500 InternalError \"Copy failed.\"");
      }
      return r;
    });
  });
  // A second remote is needed because f was made before the wrapper was set and its requests pass
  // by unseen.
  auto g = Remote(container_);
  auto copied = g->Features()->Copy(ctx_, *src, "dst");
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(conformance::ReadObject(ctx_, *copied), "data");
  // Starting again from zero makes the second copy go through the two pending answers as well,
  // before it sees the failure.
  heads = 0;
  outcome = "failed";
  auto failed = g->Features()->Copy(ctx_, *src, "dst");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "copy of \"src\" failed: status \"failed\": 500 InternalError \"Copy failed.\"");
}

// A container shared access signature made here with the emulator's key (the service's published
// string to sign for version 2019-12-12): the remote reaches that container only.
std::string ContainerSAS(const std::string& base_url, const std::string& container, const std::string& perms) {
  std::string key(64, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(kEmulatorKey), 88);
  key.resize(static_cast<size_t>(n) - 2);
  const std::string expiry = "2099-01-01T00:00:00Z";
  // Fields that are not used, such as the start time, still take up an empty line. The
  // permissions, expiry, version and "c" must equal what the URL below carries, or the service
  // computes a different signature.
  const std::string sts = perms + "\n\n" + expiry + "\n/blob/devstoreaccount1/" + container + "\n\n\n\n2019-12-12\nc\n\n\n\n\n\n";
  std::string sig = api::Sign(key, sts);
  std::string esc;
  // Base64 may contain +, / and =, which have their own meaning in a URL; an unescaped + could be
  // read as a space and spoil the signature.
  for (char c : sig) {
    if (c == '+') esc += "%2B";
    else if (c == '/') esc += "%2F";
    else if (c == '=') esc += "%3D";
    else esc += c;
  }
  return base_url + "/" + container + "?sv=2019-12-12&sr=c&sp=" + perms + "&se=" + expiry + "&sig=" + esc;
}

TEST_F(AzureTest, ContainerSASReachesItsContainerOnly) {
  auto f = Remote(container_);
  ASSERT_TRUE(Put(f, "in/a.txt", "hello"));
  const std::string other = newContainer();
  // The other container really exists, so the refusal below cannot be explained by a missing
  // container.
  ASSERT_FALSE(Remote(other)->Mkdir(ctx_, ""));
  Options o;
  o.SASURL = ContainerSAS(g_emulator->url(), container_, "racwdl");
  auto sas = Remote("", o);
  ASSERT_TRUE(sas);
  auto root = sas->List(ctx_, "");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // The account root shows just the container named in the signed URL, although the emulator holds
  // others.
  EXPECT_EQ(conformance::EntryNames(*root), std::vector<std::string>{"d " + container_});
  auto got = sas->NewObject(ctx_, container_ + "/in/a.txt");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(conformance::ReadObject(ctx_, *got), "hello");
  ASSERT_TRUE(Put(sas, container_ + "/in/b.txt", "by sas"));
  // Read through the remote that uses the account key, to show that the write landed in the real
  // container.
  EXPECT_EQ(conformance::ReadObject(ctx_, *f->NewObject(ctx_, "in/b.txt")), "by sas");
  // Another container is out of reach, and a root naming another container is refused.
  EXPECT_FALSE(sas->List(ctx_, other).ok());
  fs::NewFsResult wrong = NewFsFromOptions(ctx_, "az", other, o);
  EXPECT_EQ(wrong.err.Message(), "Container name in SAS URL and container provided in command do not match");
  // A signature for another container is refused by the service.
  Options forged;
  forged.SASURL = ContainerSAS(g_emulator->url(), other, "racwdl");
  size_t q = forged.SASURL.find('?');
  // Keeps the query signed for the other container but puts this container in the path, so the URL
  // parses and the root is accepted; the mismatch only shows when the service checks the
  // signature.
  forged.SASURL = g_emulator->url() + "/" + container_ + forged.SASURL.substr(q);
  auto bad = Remote("", forged);
  ASSERT_TRUE(bad);
  auto denied = bad->List(ctx_, container_);
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().Message(), HasSubstr("403"));
  // The error text may name the request, but it must not carry the signature.
  EXPECT_THAT(denied.error().Message(), ::testing::Not(HasSubstr("sig=")));
}

TEST_F(AzureTest, ContainersBeingDeletedRmdirAndPurge) {
  auto root = Remote("");
  std::atomic<int> creates{0};
  internal::SetDoerWrapperForTest([&](std::shared_ptr<const fshttp::Doer> inner) {
    return std::make_shared<fshttp::DoerFunc>([&, inner](const Context& ctx, httpclient::Request req) -> Result<httpclient::Response> {
      // Only container creations reach the counter. The first one is answered here without asking
      // the emulator, and all later ones pass through.
      if (req.method == "PUT" && req.url.find("restype=container") != std::string::npos && creates++ == 0) {
        httpclient::Response resp;
        resp.status_code = 409;
        resp.status = "409 Conflict";
        resp.header.Set("x-ms-error-code", "ContainerBeingDeleted");
        resp.body = std::make_unique<io::StringReader>("");
        return resp;
      }
      return inner->Do(ctx, std::move(req));
    });
  });
  auto f = Remote("");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(f->Mkdir(ctx_, container_));
  // The remote must wait before it tries again; the count of two then shows that one repeat was
  // enough.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_EQ(creates.load(), 2);
  auto c = Remote(container_);
  ASSERT_TRUE(Put(c, "x/y", "1"));
  EXPECT_FALSE(c->Rmdir(ctx_, "x"));  // inside a container: nothing to do
  EXPECT_EQ(f->Rmdir(ctx_, container_), fs::ErrorDirectoryNotEmpty());
  auto sub = Remote(container_ + "/x");
  // Purge removes a whole container, so a remote rooted below one has to decline.
  EXPECT_EQ(sub->Features()->Purge(ctx_), fs::ErrorCantPurge());
  ASSERT_FALSE(c->Features()->Purge(ctx_));
  EXPECT_EQ(c->List(ctx_, "").error(), fs::ErrorDirNotFound());
  // Creating the same container again after the purge shows that the remote does not go on
  // treating it as present, or as gone.
  ASSERT_FALSE(c->Mkdir(ctx_, ""));
  EXPECT_TRUE(c->List(ctx_, "").ok());
}

// A server in between that drops the range sends the whole blob: the reader still gets the
// asked bytes.
TEST_F(AzureTest, ARangedReadOfAWholeBlobAnswerGetsTheAskedBytes) {
  auto c = Remote(container_);
  ASSERT_TRUE(Put(c, "r.txt", "0123456789"));
  std::atomic<int> dropped{0};
  internal::SetDoerWrapperForTest([&](std::shared_ptr<const fshttp::Doer> inner) {
    return std::make_shared<fshttp::DoerFunc>([&, inner](const Context& ctx, httpclient::Request req) -> Result<httpclient::Response> {
      const bool ranged = req.method == "GET" && req.header.Has("x-ms-range");
      Result<httpclient::Response> r = inner->Do(ctx, std::move(req));
      // Only a real partial answer is rewritten; errors and unranged reads go through untouched.
      if (!ranged || !r.ok() || r->status_code != 206) return r;
      // What a server that ignored the range would have sent.
      ++dropped;
      // The partial body is closed before it is replaced, since nobody will read it any more.
      r->body->Close().Ignore();
      r->status_code = 200;
      r->status = "200 OK";
      // The headers and length must agree with the full ten-byte body, otherwise the answer would
      // still look like a partial one.
      r->header.Del("Content-Range");
      r->header.Set("Content-Length", "10");
      r->content_length = 10;
      r->body = std::make_unique<io::StringReader>("0123456789");
      return r;
    });
  });
  auto f = Remote(container_);
  auto o = f->NewObject(ctx_, "r.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Range ends are inclusive: 3 to 5 gives three bytes. The seek to 8 leaves the last two of ten.
  EXPECT_EQ(conformance::ReadObject(ctx_, *o, {std::make_shared<fs::RangeOption>(3, 5)}), "345");
  EXPECT_EQ(conformance::ReadObject(ctx_, *o, {std::make_shared<fs::SeekOption>(8)}), "89");
  // Confirms that both reads really went through the rewritten answer and did not pass on the
  // emulator's own range support.
  EXPECT_EQ(dropped.load(), 2);
}

// A container delete that the service carried out but whose reply was lost is tried again;
// the container then missing is the delete done, not a failure.
TEST_F(AzureTest, APurgeWhoseReplyIsLostSucceedsOnTheRetry) {
  auto c = Remote(container_);
  ASSERT_TRUE(Put(c, "a.txt", "a"));
  std::atomic<int> deletes{0};
  internal::SetDoerWrapperForTest([&](std::shared_ptr<const fshttp::Doer> inner) {
    return std::make_shared<fshttp::DoerFunc>([&, inner](const Context& ctx, httpclient::Request req) -> Result<httpclient::Response> {
      // The && order matters: the counter is touched only by container deletes, and the flag is
      // set before req is moved away.
      const bool first = req.method == "DELETE" && req.url.find("restype=container") != std::string::npos &&
                         deletes++ == 0;
      Result<httpclient::Response> r = inner->Do(ctx, std::move(req));
      // Replaces the reply only after the emulator has accepted the delete with 202, so the
      // container is gone while the caller sees a broken connection.
      if (first && r.ok() && r->status_code == 202) return errors::Wrap(io::ErrUnexpectedEOF(), "reading the reply");
      return r;
    });
  });
  auto f = Remote(container_);
  EXPECT_FALSE(f->Features()->Purge(ctx_));
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_EQ(f->List(ctx_, "").error(), fs::ErrorDirNotFound());
  // A container that was never there is still reported missing.
  auto never = Remote(newContainer());
  EXPECT_EQ(never->Features()->Purge(ctx_), fs::ErrorDirNotFound());
}

// Runs the shared backend checks against the emulator. It does not derive from AzureTest, so it
// sets and restores the emulator settings itself.
class AzureConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    // Unlike AzureTest, a missing emulator is handed back as an error here, and the suite decides
    // what to do with it.
    if (!g_emulator->ready()) return errors::New(g_emulator->why());
    SetEmulatorForTest({g_emulator->url(), "devstoreaccount1", kEmulatorKey});
    Options o;
    o.UseEmulator = true;
    // Uploads of a few megabytes already cross both limits, so the suite can reach streamed and
    // parallel blocks without large data.
    o.ChunkSize = 1 << 20;
    o.UploadCutoff = 2 << 20;
    fs::NewFsResult r = NewFsFromOptions(Context(), "azconf", newContainer(), o);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // Empty directories cannot be kept because a directory exists only as a prefix of blob names;
    // the suite needs to know this to set its expectations.
    return {.purge = true, .copy = true, .list_r = true, .can_have_empty_directories = false,
            .directories_are_prefixes = true};
  }
  void TearDown() override { SetEmulatorForTest({}); }
};
ZORVEX_FS_CONFORMANCE_TESTS(AzureConformance);

}  // namespace
}  // namespace zorvex::backend::azureblob
