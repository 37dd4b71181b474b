/*
 * Drives Copy end to end against in-memory remotes, wrappers that damage or limit what they store,
 * and real local directories, then checks the remote identity functions on pairs of roots. The
 * copy tests build a sandbox, which supplies the context and gives access to log lines and
 * statistics, then set options through fs::EditConfig and inject faults before the copy runs.
 * Afterwards they look at the result or error text, the bytes now stored, the number of calls a
 * remote received, and what was logged and counted. Call counts build up on a remote, so later
 * expectations within one test include the earlier copies.
 */
#include "fs/operations/copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/local/local.h"
#include "fs/accounting/accounting.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/operations/test_helpers.h"
#include "fs/test_fakes.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::operations {
namespace {

using testing::Content;
using testing::Data;
using testing::kT1;
using testing::Put;
using testing::TestFs;
using testing::TestObject;

// Members are initialised in the order written, and src needs both fsrc and content to exist by
// then. The sandbox comes first and is therefore destroyed last, after the remotes. The two
// remotes have different names, so they are not the same configuration and the bytes are streamed
// between them; tests of server-side copies make a further remote named src.
struct Fixture {
  testing::Sandbox sandbox;
  memfs::MemFsPtr fsrc = memfs::New({.name = "src"});
  memfs::MemFsPtr fdst = memfs::New({.name = "dst"});
  std::string content = Data(1000);
  fs::ObjectPtr src = Put(fsrc, "dir/file.bin", content);
  const Context& ctx() const { return sandbox.ctx(); }
};

// The first copy gets a null destination and makes a new object; the second gets that object back
// as its destination and must update it in place.
TEST(CopyTest, CopiesNewAndReplacesExisting) {
  Fixture x;
  auto src = std::make_shared<TestObject>(x.src);
  auto made = Copy(x.ctx(), x.fdst, nullptr, "dir/file.bin", src);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(Content(x.fdst, "dir/file.bin"), x.content);
  EXPECT_EQ((*made)->ModTime(x.ctx()), kT1);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "dir/file.bin: Copied (new)"));
  // The verification hash is asked for while the data flows.
  EXPECT_EQ(src->opens(), (std::vector<std::string>{"HashesOption([MD5])"}));

  auto newer = std::make_shared<TestObject>(Put(x.fsrc, "dir/file.bin", "changed", testing::kT2));
  auto replaced = Copy(x.ctx(), x.fdst, *made, "dir/file.bin", newer);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Message();
  // Replacing returns the very object that was passed as the destination, not a new one for the
  // same path.
  EXPECT_EQ(*replaced, *made);
  EXPECT_EQ(Content(x.fdst, "dir/file.bin"), "changed");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Copied (replaced existing)"));
  EXPECT_EQ(x.sandbox.stats()->GetTransfers(), 2);
  // The second source holds the 7 bytes of "changed", so the statistics add up both copies to
  // 1007.
  EXPECT_EQ(x.sandbox.stats()->GetBytes(), 1000 + 7);
}

// A source that closes in error after its last byte gave a prefix or damaged data, and one that
// ends before its size (it shrank while read): the copy fails (counted), makes no new file and
// leaves an existing one as it was. With --ignore-size a short source is taken as it comes.
TEST(CopyTest, ASourceThatEndsBadlyFailsTheCopy) {
  // spoil changes the wrapper around the source, so the bytes stored in fsrc stay whole and only
  // what Copy sees is wrong.
  struct Case {
    std::string name;
    std::function<void(TestObject&)> spoil;
    std::string want_err;
  };
  // In the second case the object claims 1500 bytes but still delivers the 1000 stored ones, which
  // gives the numbers in the expected message.
  const std::vector<Case> cases = {
      {"closes in error", [](TestObject& o) { o.close_error = errors::New("426 transfer aborted"); },
       "426 transfer aborted"},
      {"ends before its size", [](TestObject& o) { o.size = 1500; },
       "source ended after 1000 of its 1500 bytes: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    fs::EditConfig()->LowLevelRetries = 2;
    auto src = std::make_shared<TestObject>(x.src);
    c.spoil(*src);
    auto made = Copy(x.ctx(), x.fdst, nullptr, "dir/file.bin", src);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), c.want_err);
    EXPECT_FALSE(x.fdst->NewObject(x.ctx(), "dir/file.bin").ok());
    // The same bad source is now copied over an existing file, whose old text has to survive the
    // failed update.
    fs::ObjectPtr old = Put(x.fdst, "dir/old.bin", "the old copy");
    auto over = Copy(x.ctx(), x.fdst, old, "dir/old.bin", src);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(Content(x.fdst, "dir/old.bin"), "the old copy");
    // One error for each of the two failed copies, however many attempts each of them made.
    EXPECT_EQ(x.sandbox.stats()->GetErrors(), 2);
  }
  Fixture x;
  fs::EditConfig()->IgnoreSize = true;
  auto src = std::make_shared<TestObject>(x.src);
  // Again 1500 bytes are claimed and 1000 delivered; with IgnoreSize set, neither the early end
  // nor the comparison of sizes may fail the copy.
  src->size = 1500;
  auto made = Copy(x.ctx(), x.fdst, nullptr, "dir/file.bin", src);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(Content(x.fdst, "dir/file.bin"), x.content);
}

// The remote argument differs from the source's own path, so the object must land under the new
// name while the log still carries the old one. The second half shows how overrideRemoteObject
// allows both: Remote gives the new path, String that of the wrapped object.
TEST(CopyTest, UploadsUnderTheDestinationPathButLogsTheSource) {
  Fixture x;
  auto made = Copy(x.ctx(), x.fdst, nullptr, "renamed.bin", x.src);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ((*made)->Remote(), "renamed.bin");
  EXPECT_EQ(Content(x.fdst, "renamed.bin"), x.content);
  EXPECT_EQ(Content(x.fdst, "dir/file.bin"), "<missing>");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "dir/file.bin: Copied (new)"));

  // The description handed to the upload keeps the source's MIME type.
  auto typed = std::make_shared<fs::testing::FakeObject>("a.txt", nullptr, "text/plain");
  overrideRemoteObject o(typed, "b.txt");
  EXPECT_EQ(o.Remote(), "b.txt");
  EXPECT_EQ(o.String(), "a.txt");
  EXPECT_EQ(o.MimeType(x.ctx()), "text/plain");
  // The object in x.src yields no MIME type, and the wrapper then answers with an empty string.
  EXPECT_EQ(overrideRemoteObject(x.src, "c").MimeType(x.ctx()), "");
}

// Runs once without and once with an existing destination, because a dry run hands back whatever
// dst it was given, null included.
TEST(CopyTest, DryRunCopiesNothing) {
  Fixture x;
  fs::EditConfig()->DryRun = true;
  auto src = std::make_shared<TestObject>(x.src);
  auto existing = Put(x.fdst, "dir/file.bin", "old");
  for (const fs::ObjectPtr& dst : {fs::ObjectPtr(), existing}) {
    auto r = Copy(x.ctx(), x.fdst, dst, "dir/file.bin", src);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, dst);
  }
  EXPECT_EQ(Content(x.fdst, "dir/file.bin"), "old");
  EXPECT_TRUE(src->opens().empty());
  EXPECT_EQ(x.sandbox.Count(fs::LogLevelNotice, "Not copying as --dry-run"), 2);
  // Both dry runs still open a transfer record, so the count is 2 although nothing was read or
  // written.
  EXPECT_EQ(x.sandbox.stats()->GetTransfers(), 2);
}

// The steps share the remote called same, so its kCopy count runs on: 3 after the first copy, 4
// after the pair it cannot copy, still 4 after the refusal by the limit, and 7 after the last
// three attempts.
TEST(CopyTest, ServerSideCopy) {
  Fixture x;
  // A second remote of the source's configuration and data: the copy is done by the remote.
  auto same = memfs::New({.name = "src", .root = "other", .store = x.fsrc->store()});
  // Two failures followed by a success make three calls and two logged retries.
  x.fsrc->InjectError(memfs::Op::kCopy, fserrors::RetryErrorText("busy"), 2);
  same->InjectError(memfs::Op::kCopy, fserrors::RetryErrorText("busy"), 2);
  auto made = Copy(x.ctx(), same, nullptr, "copy.bin", x.src);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(Content(same, "copy.bin"), x.content);
  EXPECT_EQ(same->Calls(memfs::Op::kCopy), 3);
  // The source is never opened, yet the 1000 bytes copied by the remote itself are counted in the
  // statistics below.
  EXPECT_EQ(x.fsrc->Calls(memfs::Op::kOpen), 0);
  EXPECT_EQ(x.sandbox.Count(fs::LogLevelDebug, "low level retry"), 2);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Copied (server side copy)"));
  EXPECT_EQ(x.sandbox.stats()->GetBytes(), 1000);

  // A remote that answers that it cannot copy this pair: streamed instead.
  same->InjectError(memfs::Op::kCopy, fs::ErrorCantCopy(), 1);
  ASSERT_TRUE(Copy(x.ctx(), same, nullptr, "streamed.bin", x.src).ok());
  EXPECT_EQ(Content(same, "streamed.bin"), x.content);
  EXPECT_EQ(x.fsrc->Calls(memfs::Op::kOpen), 1);

  // --max-transfer reached: refused at once, without trying.
  fs::EditConfig()->MaxTransfer = 1000;
  x.sandbox.ClearLines();
  auto refused = Copy(x.ctx(), same, nullptr, "refused.bin", x.src);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), accounting::ErrorMaxTransferLimit());
  EXPECT_EQ(same->Calls(memfs::Op::kCopy), 4);
  // The refusal is counted as an error but gets no "Failed to copy" line.
  EXPECT_FALSE(x.sandbox.Logged(fs::LogLevelError, "Failed to copy"));
  EXPECT_EQ(x.sandbox.stats()->GetErrors(), 1);

  // A server-side copy that keeps failing: tried --low-level-retries times, nothing left behind.
  fs::EditConfig()->MaxTransfer = -1;
  fs::EditConfig()->LowLevelRetries = 3;
  same->InjectError(memfs::Op::kCopy, fserrors::RetryErrorText("busy"), -1);
  auto failed = Copy(x.ctx(), same, nullptr, "failed.bin", x.src);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "busy");
  EXPECT_EQ(same->Calls(memfs::Op::kCopy), 7);
  EXPECT_EQ(Content(same, "failed.bin"), "<missing>");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "dir/file.bin: Failed to copy: busy"));
}

// The numbers of puts and opens tell two levels of retry apart: the reader reopening its source
// within one attempt, and Copy repeating the whole attempt.
TEST(CopyTest, RetriesStopAtLowLevelRetries) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> fault;
    int64_t want_puts;
    int64_t want_opens;
    std::string want_err;
  };
  const Error retry = fserrors::RetryErrorText("connection reset");
  // With a limit of 3, a failing upload costs three puts, each with a newly opened source, while
  // an error that is not retryable ends after one. A source that breaks after 100 bytes is opened
  // three times in each of three attempts, 3 x 3 = 9. When opening itself fails, the upload is
  // never reached and there are no puts.
  const std::vector<Case> cases = {
      {"upload always fails", [&](Fixture& x) { x.fdst->InjectError(memfs::Op::kPut, retry, -1); }, 3, 3,
       "connection reset"},
      {"not retryable", [&](Fixture& x) { x.fdst->InjectError(memfs::Op::kPut, errors::New("quota"), -1); }, 1, 1,
       "quota"},
      // Each attempt's reader reopens up to the limit itself; then the upload fails and the whole
      // attempt is retried with a new reader.
      {"source always fails", [&](Fixture& x) { x.fsrc->InjectReadError(100, retry, -1); }, 3, 9,
       "connection reset"},
      {"open always fails", [&](Fixture& x) { x.fsrc->InjectError(memfs::Op::kOpen, retry, -1); }, 0, 3,
       "failed to open source object: connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    fs::EditConfig()->LowLevelRetries = 3;
    c.fault(x);
    auto r = Copy(x.ctx(), x.fdst, nullptr, "file.bin", x.src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want_err);
    EXPECT_EQ(x.fdst->Calls(memfs::Op::kPut), c.want_puts);
    EXPECT_EQ(x.fsrc->Calls(memfs::Op::kOpen), c.want_opens);
    EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "dir/file.bin: Failed to copy: " + c.want_err)) << x.sandbox.Dump();
    // The last attempt is not announced as a retry.
    EXPECT_FALSE(x.sandbox.Logged(fs::LogLevelDebug, "low level retry 3/3"));
    // However many attempts were made, a failed copy counts as a single error.
    EXPECT_EQ(x.sandbox.counted(), 1);
    EXPECT_EQ(Content(x.fdst, "file.bin"), "<missing>");
  }
}

TEST(CopyTest, TransientFaultsAreHidden) {
  Fixture x;
  const Error retry = fserrors::RetryErrorText("connection reset");
  // A read failure in the middle is repaired by reopening; an upload failure by a new attempt.
  x.fsrc->InjectReadError(300, retry, 1);
  x.fdst->InjectError(memfs::Op::kPut, retry, 1);
  auto src = std::make_shared<TestObject>(x.src);
  // At 7 bytes a read, 1000 bytes take at least 143 reads, so the resumed stream has to fit
  // together across many short pieces.
  src->read_chunk = 7;  // short reads all the way
  auto r = Copy(x.ctx(), x.fdst, nullptr, "file.bin", src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Content(x.fdst, "file.bin"), x.content);
  EXPECT_EQ(x.fdst->Calls(memfs::Op::kPut), 2);
  // The 10 is the limit in force when a test sets none of its own.
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "Received error: connection reset - low level retry 1/10"));
  // Faults that a retry has repaired must not show up as errors.
  EXPECT_EQ(x.sandbox.counted(), 0);
}

// A limit of 0 leaves the streamed copy not even a first attempt: it fails with the reader's error
// before the source is opened. The server-side copy to a remote of the same configuration still
// goes through.
TEST(CopyTest, NoLowLevelRetriesLeavesOnlyServerSideCopies) {
  Fixture x;
  fs::EditConfig()->LowLevelRetries = 0;
  auto r = Copy(x.ctx(), x.fdst, nullptr, "file.bin", x.src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to open source object: failed to reopen: too many retries");
  EXPECT_EQ(x.fsrc->Calls(memfs::Op::kOpen), 0);
  auto same = memfs::New({.name = "src", .root = "other", .store = x.fsrc->store()});
  EXPECT_TRUE(Copy(x.ctx(), same, nullptr, "file.bin", x.src).ok());
}

// TestFs applies corrupt to the bytes on their way into inner, so the source stays good and only
// the stored copy is wrong.
TEST(CopyTest, CorruptCopiesAreRemoved) {
  auto drop_last = [](std::string s) {
    s.pop_back();
    return s;
  };
  // Changes one bit and keeps the length, so the sizes agree and only a hash can notice.
  auto flip = [](std::string s) {
    s[10] ^= 1;
    return s;
  };
  struct Case {
    std::string name;
    std::function<std::string(std::string)> corrupt;
    bool replace;         // the destination exists and is updated
    bool ignore_checksum;
    bool no_common_hash;
    std::string want_err;  // empty: the copy passes
  };
  const std::vector<Case> cases = {
      {"size", drop_last, false, false, false, "corrupted on transfer: sizes differ 1000 vs 999"},
      {"size, replacing", drop_last, true, false, false, "corrupted on transfer: sizes differ 1000 vs 999"},
      {"hash", flip, false, false, false, "corrupted on transfer: MD5 hash differ"},
      {"hash, replacing", flip, true, false, false, "corrupted on transfer: MD5 hash differ"},
      {"hash with --ignore-checksum", flip, false, true, false, ""},
      {"hash without a common hash", flip, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    fs::EditConfig()->IgnoreChecksum = c.ignore_checksum;
    // With CRC32 alone on this side there is no hash that both remotes can give, and the flipped
    // bit goes unnoticed.
    auto inner = memfs::New({.name = "dst", .hashes = c.no_common_hash ? hash::CRC32 : hash::MD5});
    auto fdst = TestFs::Make(inner, {.corrupt = c.corrupt});
    // The old object is put into inner directly, which keeps it undamaged, and then wrapped so
    // that the update goes through fdst and its corruption.
    fs::ObjectPtr dst = c.replace ? fdst->Wrap(Put(inner, "file.bin", "old")) : nullptr;
    auto r = Copy(x.ctx(), fdst, dst, "file.bin", x.src);
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(Content(inner, "file.bin").size(), 1000u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().substr(0, c.want_err.size()), c.want_err);
    // This holds when replacing too: the update has already overwritten the old bytes, so removing
    // the bad copy leaves nothing at the path.
    EXPECT_EQ(Content(inner, "file.bin"), "<missing>");
    EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "file.bin: " + c.want_err)) << x.sandbox.Dump();
    EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "file.bin: Removing failed copy"));
    EXPECT_EQ(x.sandbox.counted(), 1);
    EXPECT_EQ(x.sandbox.stats()->GetErrors(), 1);
  }
}

// A source its caller holds still, read and stored by remotes that both make their hashes from the
// bytes they move: the hash check would compare the stream with itself and is left out; in every
// other case it still catches a change, and sizes are always compared.
TEST(CopyTest, HashCheckOfASourceHeldStill) {
  auto flip = [](std::string s) {
    s[10] ^= 1;
    return s;
  };
  auto drop_last = [](std::string s) {
    s.pop_back();
    return s;
  };
  // src_reads and dst_reads set whether each remote makes its hashes from the bytes it moves. The
  // check may be left out only when both of them and held_still are true, so each of the three
  // middle cases turns one off and expects the flipped bit to be caught.
  struct Case {
    std::string name;
    std::function<std::string(std::string)> corrupt;
    bool held_still, src_reads, dst_reads;
    std::string want_err;  // empty: the copy passes unchecked
  };
  const std::vector<Case> cases = {
      {"held still, both read the bytes", flip, true, true, true, ""},
      {"not held still", flip, false, true, true, "corrupted on transfer: MD5 hash differ"},
      {"source hashed apart from its bytes", flip, true, false, true, "corrupted on transfer: MD5 hash differ"},
      {"destination hashed apart from its bytes", flip, true, true, false, "corrupted on transfer: MD5 hash differ"},
      {"sizes still compared", drop_last, true, true, true, "corrupted on transfer: sizes differ 1000 vs 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox sandbox;
    auto fsrc = memfs::New({.name = "src", .hash_reads_content = c.src_reads});
    fs::ObjectPtr src = Put(fsrc, "file.bin", Data(1000));
    auto inner = memfs::New({.name = "dst"});
    auto fdst = TestFs::Make(inner, {.corrupt = c.corrupt});
    // Set on the wrapper and not on inner, since the wrapper is the remote handed to Copy.
    fdst->Features()->HashReadsContent = c.dst_reads;
    auto r = Copy(sandbox.ctx(), fdst, nullptr, "file.bin", src, {.held_still = c.held_still});
    // Here the damaged copy is accepted, which shows that no hash was compared.
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().substr(0, c.want_err.size()), c.want_err);
    EXPECT_EQ(Content(inner, "file.bin"), "<missing>");
  }
}

// The added byte makes 1001 against 1000, and the removal that follows is made to fail. The caller
// must still learn of the corruption, while the removal's own error goes to the log at INFO.
TEST(CopyTest, FailedRemovalOfACorruptCopyKeepsTheCorruptionError) {
  Fixture x;
  auto inner = memfs::New({.name = "dst"});
  auto fdst = TestFs::Make(inner, {.corrupt = [](std::string s) { return s + "!"; }});
  inner->InjectError(memfs::Op::kRemove, errors::New("read-only"), 1);
  auto r = Copy(x.ctx(), fdst, nullptr, "file.bin", x.src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "corrupted on transfer: sizes differ 1000 vs 1001");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Failed to remove failed copy: read-only"));
}

// A destination hash that cannot be read is treated as a mismatch: the copy is removed and the
// error says that the hashes differ. The real cause is found in the log line.
TEST(CopyTest, HashThatCannotBeComputedFailsTheCopy) {
  Fixture x;
  auto inner = memfs::New({.name = "dst"});
  auto fdst = TestFs::Make(inner);
  inner->InjectError(memfs::Op::kHash, errors::New("checksum service down"), -1);
  auto r = Copy(x.ctx(), fdst, nullptr, "file.bin", x.src);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the hash values open.
  EXPECT_EQ(r.error().Message().rfind("corrupted on transfer: MD5 hash differ \"", 0), 0u) << r.error().Message();
  EXPECT_EQ(Content(inner, "file.bin"), "<missing>");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "Failed to calculate dst hash: checksum service down"));
}

TEST(CopyTest, UnknownSizeIsStreamed) {
  Fixture x;
  // With the cutoff at -1, a size of -1 is not below it, so a plain comparison with the cutoff
  // would not keep this copy from the multi-thread route.
  fs::EditConfig()->MultiThreadCutoff = -1;
  auto src = std::make_shared<TestObject>(x.src);
  src->size = -1;
  // The wrapper offers what a multi-thread copy needs but no streaming upload. The second copy
  // below goes to it, and writer_closes staying at 0 shows that the multi-thread route was not
  // used.
  auto fdst = TestFs::Make(x.fdst, {.writer_at = true});
  // The memfs remote streams; the wrapping TestFs offers no streaming upload.
  auto r = Copy(x.ctx(), x.fdst, nullptr, "file.bin", src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Content(x.fdst, "file.bin"), x.content);
  EXPECT_EQ(x.fdst->Calls(memfs::Op::kPutStream), 1);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Copied (Rcat, new)"));
  // Never multi-thread; a remote without streaming uploads refuses.
  auto no_stream = Copy(x.ctx(), fdst, nullptr, "other.bin", src);
  ASSERT_FALSE(no_stream.ok());
  EXPECT_EQ(fdst->writer_closes, 0);
}

// A local source file and an empty local destination directory, removed at the end.
struct LocalPair {
  // The default member initialisers run before this body, so root and content are ready here. tmp
  // must stay declared ahead of root, which takes its path.
  LocalPair() {
    std::filesystem::create_directories(root / "src");
    std::filesystem::create_directories(root / "dst");
    std::ofstream(root / "src/big.bin", std::ios::binary) << content;
    auto [s, serr] = backend::local::NewFsFromOptions("local", (root / "src").string(), {});
    auto [d, derr] = backend::local::NewFsFromOptions("local", (root / "dst").string(), {});
    fsrc = s;
    fdst = d;
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root / "dst")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reads the file straight from the disk, not through fdst, to see what was really stored.
  std::string Text(const std::string& name) const {
    std::ifstream in(root / "dst" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // 3 x 1048576 + 12345 = 3158073 bytes, the number expected in the kernel copy's log line and
  // more than the 2 MiB limit used in the last block.
  const std::string content = Data(3 * 1024 * 1024 + 12345);
  testutil::TempDir tmp{"copy-test"};
  std::filesystem::path root = tmp.path();
  fs::FsPtr fsrc, fdst;
};

// The blocks write to one destination directory under different names, which the last block lists.
// Each block has its own sandbox, so the options and statistics of one do not carry over to the
// next.
TEST(CopyTest, LocalToLocalWithoutHashesCopiesInsideTheKernel) {
  LocalPair p;
  ASSERT_NE(p.fsrc, nullptr);
  ASSERT_NE(p.fdst, nullptr);
  const auto size = static_cast<int64_t>(p.content.size());
  // The counter keeps growing from copy to copy, so each check uses the difference from a value
  // read just before.
  std::atomic<int64_t>& kernel = backend::local::KernelCopiesForTest();
  {
    testing::Sandbox sandbox;
    // Hashes made during the copy need the bytes in memory, so the kernel route is open here only
    // with the checksum turned off.
    fs::EditConfig()->IgnoreChecksum = true;
    auto src = p.fsrc->NewObject(sandbox.ctx(), "big.bin");
    ASSERT_TRUE(src.ok());
    const int64_t before = kernel;
    auto r = Copy(sandbox.ctx(), p.fdst, nullptr, "big.bin", *src);
    ASSERT_TRUE(r.ok()) << r.error().Message() << sandbox.Dump();
    EXPECT_EQ(kernel - before, 1);
    EXPECT_TRUE(sandbox.Logged(fs::LogLevelDebug, "big.bin: Copied 3158073 bytes inside the kernel"))
        << sandbox.Dump();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MB strings on a mismatch.
    EXPECT_TRUE(p.Text("big.bin") == p.content);
    EXPECT_EQ((*r)->ModTime(sandbox.ctx()), (*src)->ModTime(sandbox.ctx()));
    EXPECT_EQ(sandbox.stats()->GetBytes(), size);
    EXPECT_EQ(sandbox.stats()->GetTransfers(), 1);
    EXPECT_EQ(sandbox.stats()->GetErrors(), 0);
  }
  {
    // Where the kernel cannot copy between the files, the bytes go through memory (read ahead).
    testing::Sandbox sandbox;
    fs::EditConfig()->IgnoreChecksum = true;
    auto src = p.fsrc->NewObject(sandbox.ctx(), "big.bin");
    ASSERT_TRUE(src.ok());
    const int64_t before = kernel;
    // Replaces the kernel call with one that fails with EXDEV, the error for a copy across file
    // systems.
    backend::local::CopyRangeForTest() = [](int, int, size_t) -> ssize_t {
      errno = EXDEV;
      return -1;
    };
    auto r = Copy(sandbox.ctx(), p.fdst, nullptr, "fallback.bin", *src);
    // Put back before the assertions: a failing ASSERT returns from the test at once and would
    // leave the replacement in place for later copies.
    backend::local::CopyRangeForTest() = &backend::local::DefaultCopyRange;
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(kernel - before, 0);
    EXPECT_TRUE(sandbox.Logged(fs::LogLevelDebug, "Can't copy inside the kernel")) << sandbox.Dump();
    EXPECT_TRUE(p.Text("fallback.bin") == p.content);
    EXPECT_EQ(sandbox.stats()->GetBytes(), size);
  }
  {
    // Verified by MD5 computed on the way: the bytes go through memory.
    testing::Sandbox sandbox;
    auto src = p.fsrc->NewObject(sandbox.ctx(), "big.bin");
    ASSERT_TRUE(src.ok());
    const int64_t before = kernel;
    auto r = Copy(sandbox.ctx(), p.fdst, nullptr, "hashed.bin", *src);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(kernel - before, 0);
    EXPECT_TRUE(p.Text("hashed.bin") == p.content);
    EXPECT_EQ(sandbox.stats()->GetBytes(), size);
  }
  {
    // A source held still by its caller: both sides' digests would be of this stream, so none is
    // made and the kernel copies the bytes.
    testing::Sandbox sandbox;
    auto src = p.fsrc->NewObject(sandbox.ctx(), "big.bin");
    ASSERT_TRUE(src.ok());
    const int64_t before = kernel;
    // IgnoreChecksum is not set in this block, so it is held_still alone that opens the kernel
    // route.
    auto r = Copy(sandbox.ctx(), p.fdst, nullptr, "held.bin", *src, {.held_still = true});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(kernel - before, 1);
    EXPECT_TRUE(p.Text("held.bin") == p.content);
  }
  {
    // --max-transfer ends it with the fatal error and leaves nothing behind.
    testing::Sandbox sandbox;
    fs::EditConfig()->IgnoreChecksum = true;
    // 2097152 bytes is less than the file's 3158073, so the limit is met in the middle of the
    // copy, and the byte count below stops exactly there.
    fs::EditConfig()->MaxTransfer = 2 * 1024 * 1024;
    auto src = p.fsrc->NewObject(sandbox.ctx(), "big.bin");
    ASSERT_TRUE(src.ok());
    auto r = Copy(sandbox.ctx(), p.fdst, nullptr, "limited.bin", *src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), accounting::ErrorMaxTransferLimit());
    EXPECT_TRUE(fserrors::IsFatalError(r.error()));
    EXPECT_EQ(sandbox.stats()->GetBytes(), 2 * 1024 * 1024);
    // limited.bin is absent, and so is any partial file under another name.
    EXPECT_EQ(p.Listing(), (std::vector<std::string>{"big.bin", "fallback.bin", "hashed.bin", "held.bin"}));
  }
}

TEST(CopyTest, RemoteIdentity) {
  // The last pair of cases shares this case-insensitive store, so "Dir" and "dir" name one
  // directory in it.
  auto ci = memfs::NewStore(true);
  struct Case {
    memfs::MemFsPtr a, b;
    bool same_config, same, overlapping, same_dir;
  };
  auto m = [](std::string name, std::string root, std::shared_ptr<memfs::Store> store = nullptr,
              bool case_insensitive = false) {
    return memfs::New({.name = std::move(name), .root = std::move(root), .store = std::move(store),
                       .case_insensitive = case_insensitive});
  };
  // "dir" does not overlap "dir2" because the compared roots are "dir/" and "dir2/", and neither
  // is a prefix of the other. Equal roots under the names one and two match in nothing, as the
  // configuration differs. For "Dir" and "dir", Same is false because it compares the roots as
  // written, while SameDir is true because fixRoot lower-cases them.
  const std::vector<Case> cases = {
      {m("local", "/a/"), m("local", "a"), true, true, true, true},
      {m("local", ""), m("local", "x/y"), true, false, true, false},
      {m("local", "dir"), m("local", "dir2"), true, false, false, false},
      {m("local", "dir"), m("local", "dir/sub"), true, false, true, false},
      {m("one", "dir"), m("two", "dir"), false, false, false, false},
      {m("ci", "Dir", ci, true), m("ci", "dir", ci, true), true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a->String() + " vs " + c.b->String());
    EXPECT_EQ(SameConfig(*c.a, *c.b), c.same_config);
    EXPECT_EQ(Same(*c.a, *c.b), c.same);
    EXPECT_EQ(Overlapping(*c.a, *c.b), c.overlapping);
    // The answer must not depend on which of the two roots is the outer one.
    EXPECT_EQ(Overlapping(*c.b, *c.a), c.overlapping);
    EXPECT_EQ(SameDir(*c.a, *c.b), c.same_dir);
  }
  EXPECT_TRUE(SameRemoteType(*m("a", ""), *m("b", "")));
  // A wrapper is a backend type of its own, even when it wraps the same kind of remote.
  EXPECT_FALSE(SameRemoteType(*m("a", ""), *TestFs::Make(m("a", ""))));
  EXPECT_EQ(fixRoot(*m("x", "/Dir/Sub/", ci, true)), "dir/sub/");
  // A root that is empty after trimming gets no "/", which keeps it a prefix of every other root.
  EXPECT_EQ(fixRoot(*m("x", "/")), "");
}

}  // namespace
}  // namespace zorvex::operations
