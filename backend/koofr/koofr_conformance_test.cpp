/*
 * Runs the shared remote conformance suite against the koofr backend, talking to a FakeKoofr;
 * StartStandin has to come before NewRemoteOn, which reads the fake's URL.
 */
#include <gtest/gtest.h>

#include "backend/koofr/koofr.h"
#include "backend/koofr/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::koofr {
namespace {

// The suite on a remote rooted at a folder of the stand-in's primary mount.
class KoofrConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, koofrstandin::FakeKoofr::Start());
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "koofr"},
        {"endpoint", fake_->URL()},
        {"user", "user@standin.example"},
        {"password", obscure::MustObscure("app-password")}});
    fs::NewFsResult r = NewFs(Context(), "koofrconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  // set_mod_time is false because SetModTime on an existing object answers
  // ErrorCantSetModTimeWithoutDelete.
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .put_stream = true,
            .about = true,
            .case_insensitive = true,
            .set_mod_time = false};
  }
  void TearDown() override {
    // The base is torn down first, while the server its remote talks to is still up.
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<koofrstandin::FakeKoofr> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(KoofrConformance);

}  // namespace
}  // namespace zorvex::backend::koofr
