#include <gtest/gtest.h>

#include "backend/yandex/standin/standin.h"
#include "backend/yandex/yandex.h"
#include "backend/yandex/yandex_internal.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::yandex {
namespace {

// The suite on a remote rooted at a directory of the stand-in's disk; directory operations are
// answered with operations the backend awaits.
class YandexConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, yandexstandin::FakeYandex::Start());
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.api = fake_->APIURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "yandex"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()}});
    fs::NewFsResult r = NewFs(Context(), "yandexconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .copy = true, .move = true, .dir_move = true, .put_stream = true, .about = true,
            .server_side_no_overwrite = true};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<yandexstandin::FakeYandex> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(YandexConformance);

}  // namespace
}  // namespace zorvex::backend::yandex
