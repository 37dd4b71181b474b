/*
 * Checks cryptCheck by holding the same files in a plain in-memory remote and, encrypted, in a
 * crypt remote that wraps another in-memory one. The fixture writes the config file before it
 * opens "secret:", which is defined there, and catches log lines, because matches and causes show
 * up there while the returned error carries the count. Tests store files through Both, run the
 * check, then look at the error and the captured lines. Log printer, error hook and configuration
 * are process-wide, so TearDown puts them back.
 */
#include "cmd/cryptcheck/cryptcheck.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/crypt/crypt.h"
#include "fs/accounting/stats.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/resolve.h"

namespace zorvex::cmd::cryptcheck {
namespace {

class CryptcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    membackend::Register();
    backend::crypt::Register();
    membackend::Reset();
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"store", {{"type", "memory"}}},
        {"bare", {{"type", "memory"}}},
        {"secret", {{"type", "crypt"}, {"remote", "store:enc"}, {"password", obscure::MustObscure("pw")}}},
    });
    // Saved before the edits below, so that TearDown restores the values from before this test.
    saved_config_ = *fs::GetConfig();
    saved_count_ = fs::CountError;
    fs::CountError = [](const Error&) {};
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    // The printer holds this fixture's address, so it must be replaced before the fixture dies;
    // the lock covers log calls from other threads.
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(text);
    });
    auto made = fs::NewFs(ctx_, "secret:");
    ASSERT_FALSE(made.err) << made.err.Message();
    crypt_ = made.fs;
    // The store beneath the encryption, kept so that a test can make reading a stored hash fail.
    wrapped_ = std::dynamic_pointer_cast<memfs::MemFs>(std::dynamic_pointer_cast<backend::crypt::Fs>(crypt_)->UnWrap());
    ASSERT_TRUE(wrapped_);
  }
  void TearDown() override {
    fs::SetLogPrint(saved_print_);
    fs::CountError = saved_count_;
    fs::SetConfig(saved_config_);
    config_.reset();
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& line : lines_) {
      // A match anywhere in a line counts, and lines pile up for the whole test, so text from an
      // earlier check still matches after a later one.
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Both(const std::string& remote, const std::string& content) {
    ASSERT_TRUE(src_->WriteObject(ctx_, remote, content, Time::Unix(1000)).ok());
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo(remote, Time::Unix(1000), static_cast<int64_t>(content.size()), true,
                                            std::nullopt, nullptr);
    auto o = crypt_->Put(ctx_, in, info, {});
    ASSERT_TRUE(o.ok()) << o.error().Message();
  }

  Context ctx_ = accounting::WithStatsGroup(Context(), "cryptcheck-test");
  std::unique_ptr<membackend::ScopedConfigFile> config_;
  fs::ConfigInfo saved_config_;
  fs::CountErrorFunc saved_count_;
  fs::LogPrintFunc saved_print_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  memfs::MemFsPtr src_ = memfs::New({.name = "plain"});
  fs::FsPtr crypt_;
  memfs::MemFsPtr wrapped_;
};

TEST_F(CryptcheckTest, ComparesReEncryptedHashes) {
  Both("a", "alpha");
  Both("dir/b", std::string(70000, 'b'));
  ASSERT_FALSE(cryptCheck(ctx_, crypt_, src_, false));
  EXPECT_TRUE(Logged("Using MD5 for hash comparisons"));
  EXPECT_TRUE(Logged("a: OK"));
  EXPECT_TRUE(Logged("2 matching files"));

  // Same size, one byte changed.
  ASSERT_TRUE(src_->WriteObject(ctx_, "a", "alpHa", Time::Unix(1000)).ok());
  // Both texts have five bytes, so sizes can't tell them apart and the hash must.
  Error err = cryptCheck(ctx_, crypt_, src_, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 differences found");
  EXPECT_TRUE(Logged("a: hashes differ (secret:) "));

  // The stored file's hash cannot be read.
  wrapped_->InjectError(memfs::Op::kHash, errors::New("hash broke"), -1);
  // File a still differs from the step above, and dir/b, which matched until now, counts too
  // because its hash can't be read: 1 becomes 2.
  err = cryptCheck(ctx_, crypt_, src_, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "2 differences found");
  EXPECT_TRUE(Logged("Error reading hash from underlying "));
  EXPECT_TRUE(Logged(": hash broke"));
}

TEST_F(CryptcheckTest, RefusesAPlainDestination) {
  // The arguments are swapped: the crypt remote must come first.
  Error err = cryptCheck(ctx_, src_, crypt_, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plain: is not a crypt remote");
}

TEST_F(CryptcheckTest, OneWayIgnoresExtraStoredFiles) {
  Both("a", "alpha");
  Both("extra", "e");
  // The plain side lacks a stored file: only a two-way check minds.
  auto plain = memfs::New({.name = "plain2"});
  ASSERT_TRUE(plain->WriteObject(ctx_, "a", "alpha", Time::Unix(1000)).ok());
  // A set Error tests as true, so this expects a failure over extra, while the one-way call below
  // expects none.
  EXPECT_TRUE(cryptCheck(ctx_, crypt_, plain, false));
  EXPECT_FALSE(cryptCheck(ctx_, crypt_, plain, true));
}

}  // namespace
}  // namespace zorvex::cmd::cryptcheck
