#include <gtest/gtest.h>

#include "backend/mega/mega.h"
#include "backend/mega/mega_internal.h"
#include "backend/mega/api/session.h"
#include "backend/mega/standin/service.h"
#include "backend/mega/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/standin.h"

namespace zorvex::backend::mega {
namespace {

// The suite on a remote rooted at a folder of an account of the fake service, which answers
// "Try again" now and then by itself (the client retries those).
class MegaConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    internal::ForgetLogins();
    internal::SetSettings({.min_sleep = std::chrono::milliseconds(1)});
    fake_ = std::make_unique<megastandin::FakeMega>();
    fake_->AddAccount("conformance@example.com", "pass word");
    internal::SetClientFactory([f = fake_.get()] { return f->NewClient(); });
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "mega"}, {"user", "conformance@example.com"}, {"pass", obscure::MustObscure("pass word")}});
    fs::NewFsResult r = NewFs(Context(), "megaconf", "top/dir", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .move = true, .dir_move = true, .about = true, .set_mod_time = false,
            .duplicate_files = true};
  }
  void TearDown() override {
    internal::SetClientFactory({});
    internal::ForgetLogins();
    internal::SetSettings({});
  }

 private:
  std::unique_ptr<megastandin::FakeMega> fake_;
};
ZORVEX_FS_CONFORMANCE_TESTS(MegaConformance);

// The program's shared transport trusts the stand-ins' test CA: set before any remote builds it.
class TrustStandins : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(standin::TrustTestCA()); }
};
const auto* const trust_standins = ::testing::AddGlobalTestEnvironment(new TrustStandins);

// The suite again over the build's own client and the wire-level stand-in of the service, which
// answers "try again" and expires sessions on its own schedule.
class MegaWireConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    internal::ForgetLogins();
    internal::SetClientFactory({});
    internal::SetSettings({.min_sleep = std::chrono::milliseconds(1)});
    ZX_ASSIGN_OR_RETURN(svc_, megastandin::Service::Start({.rsa_bits = 1024}));
    ZX_RETURN_IF_ERROR(svc_->AddAccount("conformance@example.com", "pass word"));
    saved_ = api::GetSettings();
    api::SetSettings({.api = svc_->APIURL(), .backoff = std::chrono::milliseconds(1),
                      .max_backoff = std::chrono::milliseconds(20)});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "mega"}, {"user", "conformance@example.com"}, {"pass", obscure::MustObscure("pass word")}});
    fs::NewFsResult r = NewFs(Context(), "megawire", "top/dir", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .move = true, .dir_move = true, .about = true, .set_mod_time = false,
            .duplicate_files = true};
  }
  void TearDown() override {
    internal::ForgetLogins();
    internal::SetSettings({});
    api::SetSettings(saved_);
  }

 private:
  std::unique_ptr<megastandin::Service> svc_;
  api::Settings saved_;
};
ZORVEX_FS_CONFORMANCE_TESTS(MegaWireConformance);

}  // namespace
}  // namespace zorvex::backend::mega
