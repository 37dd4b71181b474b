/*
 * Exercises Rcat, RcatSize and CopyURL against an in-memory remote that counts its calls and can
 * be told to fail or to store wrong data. Most tests feed a Source, which shows afterwards how far
 * it was read and whether it was closed, then compare the returned object or error with the stored
 * files, call counts and captured log lines. The fixture lowers the streaming cutoff to 10 bytes,
 * so strings of a few characters reach both the buffered and the streamed path.
 */
#include "fs/operations/rcat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "backend/local/local.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/operations/test_helpers.h"
#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::operations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kT1;
using testing::Sandbox;

// A stream of fixed data that remembers how far it was read and whether it was closed; it fails
// with `fail` instead of ending when one is given.
class Source final : public io::ReadCloser {
 public:
  explicit Source(std::string data, Error fail = Error()) : data_(std::move(data)), fail_(std::move(fail)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    std::lock_guard<std::mutex> l(mu_);
    // The end comes in a read of its own, never together with data. Ten bytes read into a ten-byte
    // buffer therefore fill it with no sign that the stream is over.
    if (pos_ == data_.size()) return {0, fail_ ? fail_ : io::ErrEOF()};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  size_t pos() {
    std::lock_guard<std::mutex> l(mu_);
    return pos_;
  }
  // Atomic and outside mu_, so a test can read it directly whichever thread closed the stream.
  std::atomic<bool> closed{false};

 private:
  std::mutex mu_;
  std::string data_;
  Error fail_;
  size_t pos_ = 0;
};

// An absent file gives a marker rather than an empty string, so that the cases storing an empty
// stream cannot pass when nothing was stored.
std::string Content(const memfs::MemFsPtr& f, const std::string& path) {
  for (const memfs::FileEntry& e : f->Files()) {
    if (e.path == path) return e.content;
  }
  return "<missing>";
}

class RcatTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::EditConfig()->StreamingUploadCutoff = 10; }
  Sandbox sb_;
};

TEST_F(RcatTest, ShortStreamsAreCopiedWholeLongerOnesStreamed) {
  // A stream counts as short only if it ends with fewer bytes than the cutoff: 5 of 10 is copied
  // whole, 10 of 10 is streamed. By the same rule a cutoff of 0 streams even the empty string.
  struct Case {
    std::string data;
    int64_t cutoff;
    bool streamed;
  } cases[] = {
      {"", 10, false},
      {"short", 10, false},
      {"0123456789", 10, true},  // exactly the cutoff: the stream did not end inside the buffer
      {"0123456789abcdef", 10, true},
      {"", 0, true},
      {"x", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + "/" + std::to_string(c.cutoff));
    // The log check below also expects absence. Without clearing, the "(0 bytes)" line of the
    // first case would still be there for the empty stream with cutoff 0, which must not log it.
    sb_.ClearLines();
    fs::EditConfig()->StreamingUploadCutoff = c.cutoff;
    auto f = memfs::New();
    auto in = std::make_shared<Source>(c.data);
    Result<fs::ObjectPtr> o = Rcat(sb_.ctx(), f, "dir/out", in, kT1);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    ASSERT_NE(*o, nullptr);
    EXPECT_EQ((*o)->Size(), static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(Content(f, "dir/out"), c.data);
    EXPECT_EQ((*o)->ModTime(sb_.ctx()), kT1);
    EXPECT_TRUE(in->closed);
    EXPECT_EQ(f->Calls(memfs::Op::kPutStream), c.streamed ? 1 : 0);
    EXPECT_EQ(sb_.Logged(fs::LogLevelDebug, gofmt::Sprintf("File to upload is small (%d bytes), uploading instead "
                                                           "of streaming", c.data.size())),
              !c.streamed);
  }
}

TEST_F(RcatTest, WithoutStreamingTheDataIsSpooledAndTheSpoolRemoved) {
  // The spool directory is used through the local backend, so that has to be registered before
  // Rcat runs.
  backend::local::Register();
  testutil::TempDir spool("rcat-spool-test");
  const std::filesystem::path tmp = spool.path();
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);

  // With PutStream off and 5000 bytes against a cutoff of 10, neither the in-memory copy nor
  // streaming applies, which leaves the spool.
  auto f = memfs::New({.put_stream = false});
  auto in = std::make_shared<Source>(std::string(5000, 'z'));
  Result<fs::ObjectPtr> o = Rcat(sb_.ctx(), f, "big", in, kT1);

  // Restored ahead of the first ASSERT, which leaves the test on failure and would let later tests
  // inherit the redirected directory. A variable that was unset is removed again instead of being
  // set to an empty value.
  if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(o.ok()) << o.error().Message() << "\n" << sb_.Dump();
  EXPECT_EQ(Content(f, "big"), std::string(5000, 'z'));
  EXPECT_TRUE(sb_.Logged(fs::LogLevelDebug, "Target remote doesn't support streaming uploads, creating temporary "
                                            "local FS to spool file"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the spool directory is left behind";
  EXPECT_TRUE(in->closed);
}

TEST_F(RcatTest, CorruptedUploadIsReportedAndLeftInPlace) {
  auto f = memfs::New();
  // The lambda is stored in the remote's own features, so it captures a plain pointer; f stays in
  // scope for the whole upload.
  memfs::MemFs* raw = f.get();
  f->Features()->PutStream = [raw](const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                   const fs::OpenOptions&) -> Result<fs::ObjectPtr> {
    // Drains the stream as a real upload would, so Rcat sees all 16 source bytes and the mismatch
    // comes only from the 14 bytes stored instead.
    io::DiscardWriter sink;
    (void)io::Copy(sink, in);
    return raw->WriteObject(ctx, src->Remote(), "something else", src->ModTime(ctx));
  };
  Result<fs::ObjectPtr> o = Rcat(sb_.ctx(), f, "out", std::make_shared<Source>("0123456789abcdef"), kT1);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "corrupted on transfer");
  EXPECT_TRUE(sb_.Logged(fs::LogLevelError, "out: corrupted on transfer"));
  EXPECT_EQ(sb_.counted(), 1);
  EXPECT_EQ(Content(f, "out"), "something else");
}

// Onto a remote that makes its hashes by reading the stored file (the local disk), the upload is
// not read back for a hash, even under --checksum; its size is still compared.
TEST_F(RcatTest, ARemoteHashingTheStoredFileIsCheckedBySizeOnly) {
  fs::EditConfig()->CheckSum = true;
  // The first two cases store 16 bytes that differ from the source only in the last one, which a
  // size check cannot notice. The remote that hashes by reading its files is thus expected to
  // accept them, while 10 stored bytes fail on size without a hash call.
  struct Case {
    const char* name;
    bool reads_content;
    const char* stored;
    const char* err;  // "" for none
    int64_t hash_calls;
  } cases[] = {
      {"hashed remote, same size", false, "0123456789abcdeX", "corrupted on transfer", 1},
      {"hashes read from the file, same size", true, "0123456789abcdeX", "", 0},
      {"hashes read from the file, shorter", true, "0123456789", "corrupted on transfer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = memfs::New({.hash_reads_content = c.reads_content});
    memfs::MemFs* raw = f.get();
    const std::string stored = c.stored;
    f->Features()->PutStream = [raw, stored](const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                             const fs::OpenOptions&) -> Result<fs::ObjectPtr> {
      io::DiscardWriter sink;
      (void)io::Copy(sink, in);
      return raw->WriteObject(ctx, src->Remote(), stored, src->ModTime(ctx));
    };
    // Starts the count afresh just before the upload, so that hash_calls covers Rcat alone.
    f->ResetCalls();
    Result<fs::ObjectPtr> o = Rcat(sb_.ctx(), f, "out", std::make_shared<Source>("0123456789abcdef"), kT1);
    EXPECT_EQ(o.ok() ? "" : o.error().Message(), c.err);
    EXPECT_EQ(f->Calls(memfs::Op::kHash), c.hash_calls);
  }
}

TEST_F(RcatTest, DryRunReadsEverythingAndStoresNothing) {
  fs::EditConfig()->DryRun = true;
  // The 5-byte stream takes the Copy path and the 31-byte one the discarding path, so each
  // iteration produces one of the two notices checked after the loop.
  for (const std::string data : {"short", "a stream longer than the cutoff"}) {
    SCOPED_TRACE(data);
    auto f = memfs::New({.put_stream = false});
    auto in = std::make_shared<Source>(data);
    Result<fs::ObjectPtr> o = Rcat(sb_.ctx(), f, "out", in, kT1);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(*o, nullptr);
    // Storing nothing is not enough: the stream must also have been consumed to its end.
    EXPECT_EQ(in->pos(), data.size());
    EXPECT_TRUE(f->Files().empty());
  }
  EXPECT_TRUE(sb_.Logged(fs::LogLevelNotice, "out: Not copying as --dry-run"));
  EXPECT_TRUE(sb_.Logged(fs::LogLevelNotice, "stdin: Not uploading as --dry-run"));
}

TEST_F(RcatTest, ReadErrorUploadsNothing) {
  auto f = memfs::New();
  // Three bytes are fewer than the cutoff, so the failure strikes while the first buffer is being
  // filled, before an upload has begun.
  auto in = std::make_shared<Source>("abc", errors::New("device gone"));
  Result<fs::ObjectPtr> o = Rcat(sb_.ctx(), f, "out", in, kT1);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "device gone");
  EXPECT_TRUE(f->Files().empty());
  EXPECT_TRUE(in->closed);
}

TEST_F(RcatTest, RcatSizeLeavesTheStreamOpenUnlessTheSizeIsUnknown) {
  auto f = memfs::New();
  auto known = std::make_shared<Source>("0123456789abcdef");
  // Sixteen bytes exceed the cutoff, yet a known size must lead to a single Put, as the cutoff
  // matters only to Rcat.
  Result<fs::ObjectPtr> o = RcatSize(sb_.ctx(), f, "known", known, 16, kT1);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(Content(f, "known"), "0123456789abcdef");
  EXPECT_FALSE(known->closed);
  EXPECT_EQ(f->Calls(memfs::Op::kPut), 1);
  // Has to be checked before the next call, which passes -1 and so goes through Rcat with enough
  // data to be streamed.
  EXPECT_EQ(f->Calls(memfs::Op::kPutStream), 0);

  auto unknown = std::make_shared<Source>("0123456789abcdef");
  o = RcatSize(sb_.ctx(), f, "unknown", unknown, -1, kT1);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(Content(f, "unknown"), "0123456789abcdef");
  EXPECT_TRUE(unknown->closed);

  // Injected only now, because the first upload above needs a working Put.
  f->InjectError(memfs::Op::kPut, errors::New("full"));
  o = RcatSize(sb_.ctx(), f, "failed", std::make_shared<Source>("abc"), 3, kT1);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(sb_.Logged(fs::LogLevelError, "failed: Post request put error: full"));
}

TEST_F(RcatTest, CopyURL) {
  auto server = httpserver::testing::StartServer([](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (req.path() == "/file.txt") {
      w.WriteString("hello from the server").Ignore();
      return;
    }
    w.WriteHeader(404);
  });
  ASSERT_NE(server, nullptr);
  const std::string base = "http://" + server->addresses().at(0);
  auto f = memfs::New();

  Result<fs::ObjectPtr> o = CopyURL(sb_.ctx(), f, "got.txt", base + "/file.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(Content(f, "got.txt"), "hello from the server");

  o = CopyURL(sb_.ctx(), f, "missing.txt", base + "/missing");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "CopyURL failed: 404 Not Found");
  // Still only the file from the first download: the 404 response must not leave an object behind.
  EXPECT_THAT(f->Files().size(), 1u);
}

}  // namespace
}  // namespace zorvex::operations
