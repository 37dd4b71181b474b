#include <gtest/gtest.h>

#include "backend/mega/mega.h"
#include "backend/mega/mega_internal.h"
#include "backend/mega/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/conformance/conformance.h"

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

}  // namespace
}  // namespace zorvex::backend::mega
